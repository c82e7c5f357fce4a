#include "XmlUpdater/Commands/WebApiCommand.h"

#include "XmlUpdater/Engine/Updater.h"
#include "XmlUpdater/tests/Download/DownloadTestSupport.h"
#include "platform/text/TextEncoding.h"

namespace XMLUpdater::v3::testing {
namespace web_api_command_test {
namespace {

class WebApiCommandTest : public DownloadTest {
protected:
    void SetUp() override {
        DownloadTest::SetUp();
        ASSERT_TRUE(engine_.Initialize(sender_, false, logger_, nullptr, nullptr));
        engine_.SetVariable(L"BASE", server_->Url(""));
        engine_.SetVariable(L"reply", L"old");
    }
    int Run(const std::string& attributes) {
        const std::string script = Script("<WEBAPI " + attributes + "/>");
        return engine_.ExecuteUpdateCode(reinterpret_cast<const std::uint8_t*>(script.data()), script.size(),
                                         exitCode_);
    }
    std::wstring Variable(const std::wstring& name) {
        std::wstring value;
        return engine_.GetVariable(name, value) ? value : L"<unset>";
    }

    std::shared_ptr<RecordingEventSender> sender_ = std::make_shared<RecordingEventSender>();
    CUpdater engine_;
    std::int32_t exitCode_ = 0;
};

struct ReplyCase {
    const char* name;
    int status;
    std::string body;
    std::wstring value;     // of the Resp variable afterwards
    std::wstring logged;
};

std::ostream& operator<<(std::ostream& out, const ReplyCase& c) { return out << c.name; }

const ReplyCase kReplies[] = {
    {"Text", 200, "{\"answer\": 42}", L"{\"answer\": 42}", L""},
    {"Utf8", 200, "f\xc3\xbcr \xe2\x82\xac", L"f\u00fcr \u20ac", L""},
    {"UpToTheFirstNul", 200, std::string("ab\0cd", 5), L"ab", L""},
    {"NotFound", 404, "nothing", L"!UNKNOWN", L""},
    {"EmptyBody", 200, "", L"!UNKNOWN", L""},
    {"NotUtf8", 200, "ab\xff\xfe", L"!UNKNOWN", L"Unknown error during WEBAPI execution"},
    {"TruncatedSequence", 200, "ab\xe2\x82", L"!UNKNOWN", L"Unknown error during WEBAPI execution"},
};

class WebApiReplies : public WebApiCommandTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(WebApiReplies, TheReplyGoesIntoTheVariableAndTheCommandSucceeds) {
    const ReplyCase& c = GetParam();
    const std::string path = std::string("/api/") + c.name;
    HttpsTestRoute route;
    route.status = c.status;
    route.body = c.body;
    server_->SetRoute(path, route);
    engine_.SetVariable(L"name", L"reply");

    EXPECT_EQ(Run("Req=\"[BASE]" + path + "\" Resp=\"[name]\""), kUpdateSucceeded) << LogText();

    EXPECT_EQ(Variable(L"reply"), c.value);
    if (!c.logged.empty()) {
        EXPECT_TRUE(Logged(c.logged)) << LogText();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WebApiReplies, ::testing::ValuesIn(kReplies),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST_F(WebApiCommandTest, MissingAttributesFailAndLeaveTheVariable) {
    EXPECT_EQ(Run("Req=\"[BASE]/api/x\""), kUpdateScriptFailed);
    EXPECT_TRUE(logger_->Contains(L"Unable to read Req and/or Resp attribute of WEBSAPI command"));
    EXPECT_EQ(Variable(L"reply"), L"old");
}

TEST_F(WebApiCommandTest, AnUnreachableServerLeavesUnknown) {
    EXPECT_EQ(Run("Req=\"https://127.0.0.1:1/api\" Resp=\"reply\""), kUpdateSucceeded);
    EXPECT_EQ(Variable(L"reply"), L"!UNKNOWN");
}

}  // namespace
}  // namespace web_api_command_test
}  // namespace XMLUpdater::v3::testing
