/*
 * Runs the real presenter on a test page with the page test driver switched on, and checks what
 * the driver does in the page and on disk. Each windowed test is a conversation: the page posts a
 * message, the flow's onMessage replies or exits, and the recorded messages are compared once Run
 * returns. The driver takes effect only when it is enabled in the process and its machine setting
 * is written, so one test leaves out each half. The last two tests check file names and records
 * without a window.
 */
#include "InstallCore/src/WebView2App/TestDriver/PresenterTestDriver.h"
#include "InstallCore/src/WebView2App/WebView2App.h"
#include "InstallCore/src/WebView2App/tests/PresenterTestSupport.h"
#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace presenter_test_driver_test {
namespace {

using InstallCore::PresenterTestDriver;
using presenter_test_support::WriteTestingSetting;
using presenter_test_support::PageFlow;
using presenter_test_support::TestController;

const std::string kReady = std::string("ready:") + InstallCore::WebView2Resources::kOrigin;

class PresenterTestDriverTest : public ::testing::Test {
protected:
    // A skip here keeps the test body from running, but TearDown still runs. The folder is only
    // named, not created, so its existence later shows whether something was written.
    void SetUp() override {
        if (!presenter_test_support::HaveDisplay()) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
        folder_ = root_.Path() / "shots";
        PresenterTestDriver::Enable();
    }
    // The driver is registered on the class rather than on one presenter, so it would otherwise
    // stay in force for later tests in the process.
    void TearDown() override { InstallCore::BrowserPresenter::SetPageTestDriver({}); }

    // Blocks until the page conversation calls Exit. The presenter is destroyed on return while
    // flow.presenter still points at it, so afterwards only the flow's recordings may be used.
    std::int32_t RunPresenter(PageFlow& flow) {
        TestController controller(&flow);
        InstallCore::WebView2App presenter(&controller);
        return presenter.Run(1);
    }

    platform::testing::TestMachineRoot root_;
    std::filesystem::path folder_;
};

TEST_F(PresenterTestDriverTest, DriverScriptRunsInThePageAndItsScreenshotsAreWritten) {
    WriteTestingSetting(PresenterTestDriver::kScriptValue, std::string(QDX_WEBVIEW_TEST_PAGES) + "/driver.js");
    WriteTestingSetting(PresenterTestDriver::kScreenshotValue, folder_.string());
    PageFlow flow(QDX_WEBVIEW_TEST_PAGES, "bridge.html");
    // The exact match must come before the prefix test: the first picture's answer also starts
    // with "shot:" and would otherwise end the run before the refused name is tried. Messages that
    // match no branch, such as the echoes, are just recorded.
    flow.onMessage = [](PageFlow& self, const std::string& text) {
        if (text == "driver-ready") self.Reply("shoot");
        else if (text == "shot:bridge-page:true") self.Reply("shoot-bad");
        else if (text.rfind("shot:", 0) == 0) self.presenter->Exit();
    };
    EXPECT_EQ(RunPresenter(flow), 0);
    // The page echoes each reply before the driver answers it, so "shoot" yields "echo:shoot" and
    // then "shot:bridge-page:true".
    const std::vector<std::string> expected{kReady, "driver-ready", "echo:shoot", "shot:bridge-page:true",
                                            "echo:shoot-bad", "shot:../escape:false"};
    EXPECT_EQ(flow.messages, expected);
    std::ifstream png(folder_ / "bridge-page.png", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(png), std::istreambuf_iterator<char>()};
    // A missing picture reads as an empty string. Stopping here keeps substr, and the directory
    // listing of a folder that may not exist, from throwing.
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    // Only the one picture with an accepted name exists.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), std::filesystem::directory_iterator()), 1);
}

// SetUp has enabled the driver, but no setting is written. The page is asked whether it sees the
// handler, and its answer ends the run.
TEST_F(PresenterTestDriverTest, WithoutTheTestingSettingThePageHasNoTestHandler) {
    PageFlow flow(QDX_WEBVIEW_TEST_PAGES, "bridge.html");
    flow.onMessage = [](PageFlow& self, const std::string& text) {
        if (text == kReady) self.Reply("test-handler");
        else self.presenter->Exit();
    };
    EXPECT_EQ(RunPresenter(flow), 0);
    EXPECT_EQ(flow.messages, (std::vector<std::string>{kReady, "test-handler:false"}));
    EXPECT_FALSE(std::filesystem::exists(folder_));
}

// A presenter built without the driver (as the shipped ones are) ignores the testing setting: the test's script
// never runs in the page and the page has no picture handler.
TEST_F(PresenterTestDriverTest, APresenterWithoutTheDriverIgnoresTheTestingSetting) {
    // Undoes what SetUp enabled, so that the settings written below are the only thing left that
    // could start the script.
    InstallCore::BrowserPresenter::SetPageTestDriver({});
    WriteTestingSetting(PresenterTestDriver::kScriptValue, std::string(QDX_WEBVIEW_TEST_PAGES) + "/driver.js");
    WriteTestingSetting(PresenterTestDriver::kScreenshotValue, folder_.string());
    PageFlow flow(QDX_WEBVIEW_TEST_PAGES, "bridge.html");
    flow.onMessage = [](PageFlow& self, const std::string& text) {
        if (text == kReady) self.Reply("test-handler");
        else self.presenter->Exit();
    };
    EXPECT_EQ(RunPresenter(flow), 0);
    EXPECT_EQ(flow.messages, (std::vector<std::string>{kReady, "test-handler:false"}));
    EXPECT_FALSE(std::filesystem::exists(folder_));
}

// Lower-case letters, digits and hyphens pass; capitals, dots, slashes and the empty name do not.
// The length limit is inclusive: 64 characters pass and 65 fail.
TEST(PresenterTestDriverNameTest, PictureNamesStayInsideTheFolder) {
    const std::pair<std::string, bool> cases[] = {
        {"welcome", true}, {"rtl-welcome-2", true}, {"", false}, {"../x", false}, {"a/b", false},
        {"Welcome", false}, {"a.png", false}, {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
    };
    for (const auto& [name, accepted] : cases) EXPECT_EQ(PresenterTestDriver::IsPictureName(name), accepted) << name;
}

}  // namespace
}  // namespace presenter_test_driver_test

namespace presenter_test_driver_test {
namespace {

// What the page records beside its pictures lands whole under an accepted name, and nowhere else.
TEST(PresenterTestDriverRecordTest, RecordsAreWrittenOnlyUnderAcceptedNamesAndWithinTheLimit) {
    platform::testing::TestMachineRoot root;
    const std::filesystem::path folder = root.Path() / "records";
    struct Case {
        std::string message;
        bool written;
    };
    // A message is a name, a line break and the text to store. Empty text is still a record, while
    // a message without a line break is refused. The limit counts the text alone: exactly
    // kRecordLimit characters after "limit\n" are written, one more is not.
    const Case cases[] = {
        {"welcome\n{\"screen\":\"welcome\"}", true},
        {"empty\n", true},
        {"no-line-break", false},
        {"../escape\ntext", false},
        {"big\n" + std::string(PresenterTestDriver::kRecordLimit + 1, 'x'), false},
        {"limit\n" + std::string(PresenterTestDriver::kRecordLimit, 'x'), true},
    };
    for (const Case& c : cases) {
        // Cut short so that a failure in the two long cases does not print the whole text.
        SCOPED_TRACE(c.message.substr(0, 20));
        EXPECT_EQ(PresenterTestDriver::WriteRecord(folder, c.message), c.written);
    }
    std::ifstream in(folder / "welcome.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "{\"screen\":\"welcome\"}");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"empty.txt", "limit.txt", "welcome.txt"}));
    // This is where "../escape" would land if it were joined to the records folder unchecked.
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "escape.txt"));
}

}  // namespace
}  // namespace presenter_test_driver_test
