/*
 * Drives the older presenter against small test pages in a browser window and checks what the page
 * said, which result came back and which telemetry was sent. A test fills a PageFlow with its page
 * and its answers, sets any hooks, and then blocks in the run until a handler calls Exit or the
 * browser ends it. The flow outlives the presenter, so its recorded messages and telemetry are
 * read after the run. Two tests leave the fixture's run aside: one starts both presenters' session
 * functions in turn, and the last checks path mapping with no window at all.
 */
#include "InstallCore/src/WebView2App/LinkOpener.h"
#include "InstallCore/src/WebView2App/tests/PresenterTestSupport.h"
#include "InstallCore/src/WebView2App/WebView2AppSession.h"
#include "InstallCore/src/WebViewApp/WebViewApp.h"
#include "InstallCore/src/WebViewApp/WebViewAppSession.h"
#include "platform/browser/BrowserWindow.h"
#include "platform/browser/WebProcessSandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace webviewapp_test {
namespace {

using InstallCore::BrowserPresenter;
using InstallCore::WebViewApp;
using presenter_test_support::PageFlow;
using presenter_test_support::TestController;

const std::string kReady = std::string("ready:") + WebViewApp::kOrigin;

// The hooks are set through a static call and outlive the test that set them, while their lambdas
// hold references to that test's locals. TearDown therefore clears them after each test, a skipped
// one included.
class WebViewAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test tries to open a window
        // without a display.
        if (!presenter_test_support::HaveDisplay()) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
    }
    void TearDown() override { BrowserPresenter::SetTestHooks({}); }

    // Controller and presenter live only for this call. The caller owns the flow, which must stay
    // alive until the run returns.
    std::int32_t RunPresenter(PageFlow& flow) {
        TestController controller(&flow);
        WebViewApp presenter(&controller);
        return presenter.Run(1);
    }
};

TEST_F(WebViewAppTest, PageTalksThroughNotifyAndProcessMessage) {
    PageFlow flow(QDX_WEBVIEW_TEST_PAGES, "notify.html");
    // Each answer leads to the page's next message: ready brings "ping", its echo brings "fetch",
    // and whatever comes third ends the run. An unexpected message also lands in the last branch,
    // so the test fails on the comparison below instead of waiting on.
    flow.onMessage = [](PageFlow& self, const std::string& text) {
        if (text == kReady) self.Reply("ping");
        else if (text == "echo:ping") self.Reply("fetch");
        else self.presenter->Exit();
    };
    EXPECT_EQ(RunPresenter(flow), 0);
    const std::vector<std::string> expected{kReady, "echo:ping", "fetch:200:{\"older\": true}:404"};
    EXPECT_EQ(flow.messages, expected);
    EXPECT_TRUE(flow.released);
}

// The older presenter asks for WebKit's sandbox as the modern one does: the page still talks through notify, and its
// web process runs in mount and pid namespaces of its own.
TEST_F(WebViewAppTest, ThePageWorksAndItsWebProcessRunsInNamespacesOfItsOwn) {
    std::string refusal;
    if (!platform::WebProcessSandboxAvailable(refusal)) {
        GTEST_SKIP() << "user namespaces or bubblewrap are unavailable here, so the presenter runs the page "
                        "without WebKit's sandbox: " << refusal;
    }
    // Success is an empty string, so the start value must not be empty: if the ready message never
    // came, the last check would otherwise pass without having looked at a process.
    std::string outside = "not looked at";
    PageFlow flow(QDX_WEBVIEW_TEST_PAGES, "notify.html");
    flow.onMessage = [&](PageFlow& self, const std::string& text) {
        if (text == kReady) {
            // The look has to happen inside the handler, while the page and its web process are
            // still running.
            outside = presenter_test_support::WebProcessesOutsideTheSandbox();
            self.Reply("ping");
        } else {
            self.presenter->Exit();
        }
    };
    EXPECT_EQ(RunPresenter(flow), 0);
    EXPECT_EQ(flow.messages, (std::vector<std::string>{kReady, "echo:ping"}));
    EXPECT_EQ(outside, "");
}

// The steps form a chain: ready brings "leave", the cancelled navigation brings "links", and the
// handled new window ends the run. If one link of the chain is missing, nothing calls Exit.
TEST_F(WebViewAppTest, NavigationAwayIsCancelledAndLinksGoToTheOpener) {
    std::vector<std::string> cancelled;
    std::vector<std::pair<std::string, bool>> handled;
    InstallCore::LinkOpener::SetProgramForTesting(QDX_TEST_LINK_OPENER);
    ::setenv("QDX_LINK_OPENER_RECORD", "/dev/null", 1);
    PageFlow flow(QDX_WEBVIEW_TEST_PAGES, "notify.html");
    BrowserPresenter::TestHooks hooks;
    hooks.navigationCancelled = [&](const std::string& uri) {
        cancelled.push_back(uri);
        flow.Reply("links");
    };
    hooks.newWindowHandled = [&](const std::string& uri, bool opened) {
        handled.emplace_back(uri, opened);
        flow.presenter->Exit();
    };
    BrowserPresenter::SetTestHooks(hooks);
    flow.onMessage = [](PageFlow& self, const std::string& text) {
        if (text == kReady) self.Reply("leave");
    };
    EXPECT_EQ(RunPresenter(flow), 0);
    // The opener program is set statically as well, and the fixture's TearDown does not reset it,
    // so the test does so itself.
    InstallCore::LinkOpener::SetProgramForTesting({});
    // The help link must appear only in the second list: it was handed to the opener and did not
    // count as a cancelled navigation.
    EXPECT_EQ(cancelled, std::vector<std::string>{"https://example.org/"});
    EXPECT_EQ(handled, (std::vector<std::pair<std::string, bool>>{{"https://example.org/help", true}}));
    // The older presenter reports the link it opened, but no frame loads.
    std::vector<std::string> names;
    for (const auto& event : presenter_test_support::DecodeTelemetry(flow.telemetry)) names.push_back(event.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Telemetry.WebView.Status", "Telemetry.WebView.OpenLink",
                                                "Telemetry.WebView.Status"}));
}

TEST_F(WebViewAppTest, AnEndedWebProcessClosesWithResultSix) {
    PageFlow flow(QDX_WEBVIEW_TEST_PAGES, "notify.html");
    BrowserPresenter::TestHooks hooks;
    // The web process is ended as soon as the page has loaded. No message handler is set, so only
    // the loss of that process can finish the run.
    hooks.pageLoaded = [](platform::BrowserWindow& window) { window.TerminateWebProcessForTesting(); };
    BrowserPresenter::SetTestHooks(hooks);
    EXPECT_EQ(RunPresenter(flow), BrowserPresenter::kResultWebProcessEnded);
    EXPECT_EQ(presenter_test_support::StatusDetails(flow.telemetry),
              (std::vector<std::string>{"winrtwebview_app_started=0", "winrtwebview_app_ended=6"}));
}

TEST_F(WebViewAppTest, WhenTheModernBrowserCannotBeCreatedTheOlderPresenterShowsThePage) {
    // The host's rule: a modern presenter that ends with 2 to 5 is followed by the older one in the same run.
    BrowserPresenter::TestHooks hooks;
    // Three failed creations are enough to make the modern presenter give up with result 5, before
    // any page could send a message.
    hooks.creationFailures = 3;
    BrowserPresenter::SetTestHooks(hooks);
    PageFlow modernFlow(QDX_WEBVIEW_TEST_PAGES, "notify.html");
    TestController modernController(&modernFlow);
    ASSERT_EQ(InstallCore::RunWebView2AppSession(&modernController, 1), BrowserPresenter::kResultBrowserFailed);
    EXPECT_TRUE(modernFlow.messages.empty());
    EXPECT_TRUE(modernFlow.released);
    EXPECT_EQ(presenter_test_support::StatusDetails(modernFlow.telemetry).back(), "webview2_app_ended=5");

    // The failures are switched off and the hooks set again before the older presenter starts,
    // since it has to create a browser of its own.
    hooks.creationFailures = 0;
    BrowserPresenter::SetTestHooks(hooks);
    PageFlow flow(QDX_WEBVIEW_TEST_PAGES, "notify.html");
    flow.onMessage = [](PageFlow& self, const std::string&) { self.presenter->Exit(); };
    TestController controller(&flow);
    EXPECT_EQ(InstallCore::RunWebViewAppSession(&controller, 1), 0);
    EXPECT_EQ(flow.messages, std::vector<std::string>{kReady});
}

// The origin is replaced by the folder "flow" and slashes become backslashes. Query and fragment
// are cut off, but percent escapes stay as they are: "/img/my%20logo.png" gives
// "flow\img\my%20logo.png". This needs no display, so it stands outside the fixture.
TEST(WebViewAppPathTest, ResourcePathsDropQueryAndFragment) {
    const std::string origin = WebViewApp::kOrigin;
    const std::pair<std::string, std::wstring> cases[] = {
        {origin + "/index.html", L"flow\\index.html"},
        {origin + "/css/app.css?v=2", L"flow\\css\\app.css"},
        {origin + "/a.js#top", L"flow\\a.js"},
        {origin + "/img/my%20logo.png", L"flow\\img\\my%20logo.png"},
    };
    for (const auto& [uri, path] : cases) EXPECT_EQ(WebViewApp::ResourcePathForUri(uri), path);
}

}  // namespace
}  // namespace webviewapp_test
