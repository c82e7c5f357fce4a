/*
 * Sends one plain http URL through each of four ways the engine can be told to fetch, and checks
 * that the request is turned down before the server sees it. The suite keeps one plain HTTP server
 * running, while each test initializes its own engine and gives its scripts the server's address
 * as PLAIN and a destination as DEST. A case first registers a route that could answer, then runs
 * its command, then inspects the request count, the destination folder and the log. Since the
 * server really could answer, a count of zero points to a refusal and not to a missing page.
 */
#include "XmlUpdater/Engine/Updater.h"
#include "XmlUpdater/tests/Download/DownloadTestSupport.h"
#include "XmlUpdater/tests/WebCache/WebCacheTestSupport.h"
#include "platform/text/TextEncoding.h"


namespace XMLUpdater::v3::testing {
namespace plain_http_refused_test {
namespace {

namespace fs = std::filesystem;

// A complete script with no actions: if it were fetched and run, it would hold no action that
// could fail and be mistaken for a refusal.
const std::string kServed = "<UPDATEARRAY><UPDATE><ACTIONS/></UPDATE></UPDATEARRAY>";

// A plain HTTP server beside the suite's HTTPS one: what a network on the path could answer in its place.
class PlainHttpRefusedTest : public DownloadTest {
protected:
    static void SetUpTestSuite() {
        // The base goes first because the plain server is built from suiteFolder_ and authority_;
        // TearDownTestSuite undoes the two in reverse order.
        DownloadTest::SetUpTestSuite();
        plain_ = std::make_unique<HttpsTestServer>(suiteFolder_ / "plain", *authority_,
                                                   HttpsTestServer::Transport::PlainHttp);
    }
    static void TearDownTestSuite() {
        plain_.reset();
        DownloadTest::TearDownTestSuite();
    }
    void SetUp() override {
        DownloadTest::SetUp();
        ASSERT_TRUE(engine_.Initialize(sender_, false, logger_, nullptr, nullptr));
        // The web cache fetches from this port whatever the URL names.
        SetWebCachePort(plain_->Port());
        // The folder is only named here and never created, so its existence after a command proves
        // that the command made it.
        dest_ = root_->Path() / "dest";
        engine_.SetVariable(L"PLAIN", plain_->Url(""));
        engine_.SetVariable(L"DEST", platform::Utf8ToWide(dest_.string()));
    }
    int Run(const std::string& command) {
        const std::string script = Script(command);
        return engine_.ExecuteUpdateCode(reinterpret_cast<const std::uint8_t*>(script.data()), script.size(),
                                         exitCode_);
    }
    std::wstring Variable(const std::wstring& name) {
        std::wstring value;
        return engine_.GetVariable(name, value) ? value : L"<unset>";
    }
    bool LoggedAtLevelOne(const std::wstring& fragment) const {
        for (const LoggedLine& line : logger_->lines) {
            if (line.level == 1 && line.message.find(fragment) != std::wstring::npos) return true;
        }
        return false;
    }

    static std::unique_ptr<HttpsTestServer> plain_;
    // Declared before engine_, so it is destroyed after the engine that was initialized with it.
    std::shared_ptr<RecordingEventSender> sender_ = std::make_shared<RecordingEventSender>();
    CUpdater engine_;
    std::int32_t exitCode_ = 0;
    fs::path dest_;
};

std::unique_ptr<HttpsTestServer> PlainHttpRefusedTest::plain_;

enum class Command { Download, DownloadEx, WebApi, EngineScript };

struct RefusalCase {
    const char* name;
    Command command;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.name; }

class PlainHttpRefusals : public PlainHttpRefusedTest, public ::testing::WithParamInterface<RefusalCase> {
protected:
    // True when the command ended as a refused request ends.
    bool RunCommand(Command command, const std::string& path) {
        switch (command) {
            case Command::Download:
                return Run("<DOWNLOAD Location=\"[PLAIN]" + path + "\" DestDir=\"[DEST]/files\"/>") ==
                       kUpdateScriptFailed;
            case Command::DownloadEx:
                return Run("<DOWNLOADEX Location=\"[PLAIN]" + path + "\" DestDir=\"[DEST]/cache\"/>") ==
                       kUpdateScriptFailed;
            case Command::WebApi:
                // WEBAPI reports a failed request only through the variable.
                return Run("<WEBAPI Req=\"[PLAIN]" + path + "\" Resp=\"reply\"/>") == kUpdateSucceeded &&
                       Variable(L"reply") == L"!UNKNOWN";
            // Update takes the URL itself, without a script or the PLAIN variable, and reports the
            // refusal through its false return; the exit code is not checked.
            case Command::EngineScript: {
                std::int32_t exitCode = 0;
                return !engine_.Update(plain_->Url(path), exitCode);
            }
        }
        return false;
    }
};

const RefusalCase kCases[] = {
    {"Download", Command::Download},
    {"DownloadEx", Command::DownloadEx},
    {"WebApi", Command::WebApi},
    {"EngineScript", Command::EngineScript},
};

TEST_P(PlainHttpRefusals, AnHttpUrlIsRefusedBeforeAnyConnectionAndLeavesNothing) {
    const RefusalCase& c = GetParam();
    // The server is shared by the suite, so the case name in the path, as in
    // /plain/WebApi/served.xml, keeps each case's route and request count apart.
    const std::string path = std::string("/plain/") + c.name + "/served.xml";
    HttpsTestRoute route;
    route.body = kServed;
    plain_->SetRoute(path, route);

    EXPECT_TRUE(RunCommand(c.command, path)) << LogText();

    EXPECT_EQ(plain_->RequestCount(path), 0);
    EXPECT_FALSE(fs::exists(dest_)) << "something was made under " << dest_;
    EXPECT_TRUE(LoggedAtLevelOne(L"Refused " + plain_->Url(path) + L": only https URLs are fetched")) << LogText();
}

INSTANTIATE_TEST_SUITE_P(Commands, PlainHttpRefusals, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace plain_http_refused_test
}  // namespace XMLUpdater::v3::testing
