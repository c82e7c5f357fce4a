#include "XmlUpdater/Engine/Updater.h"
#include "XmlUpdater/tests/Download/DownloadTestSupport.h"
#include "XmlUpdater/tests/Support/ScopedTransferBounds.h"
#include "platform/text/TextEncoding.h"

namespace XMLUpdater::v3::testing {
namespace trickle_bound_test {
namespace {

namespace fs = std::filesystem;

// 600 bytes at one byte every 20 ms: 12 s, though no single read ever waits long.
HttpsTestRoute Trickle() {
    HttpsTestRoute route;
    route.body = std::string(600, 'x');
    route.mode = "slow";
    route.chunkSize = 1;
    route.chunkDelayMs = 20;
    return route;
}

class TrickleBoundTest : public DownloadTest {
protected:
    void SetUp() override {
        DownloadTest::SetUp();
        ASSERT_TRUE(engine_.Initialize(sender_, false, logger_, nullptr, nullptr));
        dest_ = root_->Path() / "dest";
        engine_.SetVariable(L"BASE", server_->Url(""));
        engine_.SetVariable(L"DEST", platform::Utf8ToWide(dest_.string()));
    }
    int Run(const std::string& command) {
        const std::string script = Script(command);
        return engine_.ExecuteUpdateCode(reinterpret_cast<const std::uint8_t*>(script.data()), script.size(),
                                         exitCode_);
    }

    std::shared_ptr<RecordingEventSender> sender_ = std::make_shared<RecordingEventSender>();
    CUpdater engine_;
    std::int32_t exitCode_ = 0;
    fs::path dest_;
};

// Only the bound of replies is in force: WEBAPI is held to it.
TEST_F(TrickleBoundTest, AWebApiReplyMustArriveWholeWithinItsBound) {
    TransferBounds bounds;
    bounds.reply = ShortTransferBounds().reply;
    const ScopedTransferBounds scoped(bounds);
    server_->SetRoute("/trickle/api", Trickle());

    EXPECT_EQ(Run("<WEBAPI Req=\"[BASE]/trickle/api\" Resp=\"reply\"/>"), kUpdateSucceeded) << LogText();

    std::wstring reply;
    ASSERT_TRUE(engine_.GetVariable(L"reply", reply));
    EXPECT_EQ(reply, L"!UNKNOWN");
    EXPECT_TRUE(Logged(L"failed (12002)")) << LogText();
}

// Only the speed floor of downloads is in force: DOWNLOAD is held to it and keeps nothing.
TEST_F(TrickleBoundTest, ADownloadBelowTheSpeedFloorFailsAndKeepsNothing) {
    TransferBounds bounds;
    bounds.download = ShortTransferBounds().download;
    const ScopedTransferBounds scoped(bounds);
    server_->SetRoute("/trickle/file.bin", Trickle());

    EXPECT_EQ(Run("<DOWNLOAD Location=\"[BASE]/trickle/file.bin\" DestDir=\"[DEST]\"/>"), kUpdateScriptFailed)
        << LogText();

    EXPECT_TRUE(Logged(L"Read data failed (12002)")) << LogText();
    EXPECT_FALSE(fs::exists(dest_ / "file.bin"));
}

}  // namespace
}  // namespace trickle_bound_test
}  // namespace XMLUpdater::v3::testing
