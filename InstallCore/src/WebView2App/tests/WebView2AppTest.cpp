/*
 * Runs the presenter against small test pages in a real browser window and checks what crosses
 * between page, flow and desktop. A PageFlow serves the page, records its messages and telemetry,
 * and answers through onMessage, so each test is a short conversation that must end in an Exit or
 * a closed window for Run to return. Static test hooks report events the flow cannot see, such as
 * cancelled navigations and creation retries. Expectations are checked after Run has returned.
 */
#include "InstallCore/src/WebView2App/LinkOpener.h"
#include "InstallCore/src/WebView2App/WebView2App.h"
#include "InstallCore/src/WebView2App/tests/PresenterTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace webview2_app_test {
namespace {

using InstallCore::BrowserPresenter;
using InstallCore::WebView2App;
using presenter_test_support::PageFlow;
using presenter_test_support::StatusDetails;
using presenter_test_support::TestController;

// The first message the page sends; the tests wait for it before they reply, and it also shows
// which origin the page was loaded from.
const std::string kReady = std::string("ready:") + InstallCore::WebView2Resources::kOrigin;

class WebView2AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!presenter_test_support::HaveDisplay()) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
    }
    // Both settings are static and outlive a test. The hooks capture the test's locals by
    // reference, so hooks left in place would reach into dead variables during the next run.
    void TearDown() override {
        BrowserPresenter::SetTestHooks({});
        InstallCore::LinkOpener::SetProgramForTesting({});
    }

    // Controller and presenter live only for this call, while the flow belongs to the caller and
    // keeps its records for the checks that follow.
    std::int32_t RunPresenter(PageFlow& flow) {
        TestController controller(&flow);
        WebView2App presenter(&controller);
        return presenter.Run(1);
    }
};

TEST_F(WebView2AppTest, PageLoadsFromTheFlowAndTextPassesBothWays) {
    PageFlow flow(QDX_WEBVIEW_TEST_PAGES, "bridge.html");
    // Three steps: the ready message is answered with awkward text, its echo with a request to
    // fetch, and whatever comes next, here the fetch result, ends the run.
    flow.onMessage = [](PageFlow& self, const std::string& text) {
        if (text == kReady) self.Reply("ping \"quoted\" </script> \u2028 end");
        else if (text.rfind("echo:", 0) == 0) self.Reply("fetch");
        else self.presenter->Exit();
    };
    EXPECT_EQ(RunPresenter(flow), 0);
    // Quotes, a closing script tag and U+2028 could each break a script literal, so the echo must
    // return them unchanged. The last entry holds a successful fetch with its body and a 404 for a
    // missing file.
    const std::vector<std::string> expected{kReady, "echo:ping \"quoted\" </script> \u2028 end",
                                            "fetch:200:{\"answer\": 42}:404"};
    EXPECT_EQ(flow.messages, expected);
    EXPECT_EQ(flow.started, 1);
    EXPECT_TRUE(flow.released);
    // The 404 must come from asking the flow, not from a refusal before it was asked.
    EXPECT_NE(std::find(flow.resourcePaths.begin(), flow.resourcePaths.end(), L"flow\\missing.js"),
              flow.resourcePaths.end());
    EXPECT_EQ(StatusDetails(flow.telemetry),
              (std::vector<std::string>{"webview2_app_started=0", "webview2_app_ended=0"}));
}

TEST_F(WebView2AppTest, WindowKeepsItsAskedSizeOnAPlainDisplay) {
    std::int32_t width = 0;
    std::int32_t height = 0;
    PageFlow flow(QDX_WEBVIEW_TEST_PAGES, "bridge.html");
    BrowserPresenter::TestHooks hooks;
    // The size is read while the window still exists; the exit comes after it.
    hooks.pageLoaded = [&](platform::BrowserWindow& window) {
        window.GetLogicalSizeForTesting(width, height);
        flow.presenter->Exit();
    };
    BrowserPresenter::SetTestHooks(hooks);
    EXPECT_EQ(RunPresenter(flow), 0);
    // The test display has the plain resolution: the window keeps the size it was asked for.
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
}

TEST_F(WebView2AppTest, WithoutAFlowTheWindowStillOpensAndCloses) {
    struct NoFlowController : TestController {
        using TestController::TestController;
        // The base still holds a flow, but the presenter is handed null. The checks at the end
        // show that nothing reached the unused flow by another way.
        InstallCore::IWebViewFlow* GetFlow(InstallCore::IWebViewPresenter*) override { return nullptr; }
    };
    PageFlow unused(QDX_WEBVIEW_TEST_PAGES, "bridge.html");
    NoFlowController controller(&unused);
    int loads = 0;
    BrowserPresenter::TestHooks hooks;
    // The start page is not found without a flow; the window shows the empty answer and closes on request.
    hooks.pageLoaded = [&](platform::BrowserWindow& window) {
        ++loads;
        window.Close();
    };
    BrowserPresenter::SetTestHooks(hooks);
    WebView2App presenter(&controller);
    EXPECT_EQ(presenter.Run(1), 0);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(unused.started, 0);
    EXPECT_TRUE(unused.messages.empty());
    EXPECT_TRUE(unused.telemetry.empty());
    EXPECT_TRUE(unused.resourcePaths.empty());
}

TEST_F(WebView2AppTest, NavigationAwayAndForeignFramesAreCancelled) {
    std::vector<std::string> cancelled;
    PageFlow flow(QDX_WEBVIEW_TEST_PAGES, "bridge.html");
    BrowserPresenter::TestHooks hooks;
    // Only the first cancellation sends a reply. The frame step may cause another one, and a
    // second reply would add an echo that the expected messages do not have.
    hooks.navigationCancelled = [&](const std::string& uri) {
        cancelled.push_back(uri);
        // The page is still ours when it answers after the cancelled navigation.
        if (cancelled.size() == 1) flow.Reply("after-leave");
    };
    BrowserPresenter::SetTestHooks(hooks);
    // The order is leave, cancellation, after-leave, its echo, frame, frame-added, exit. The echo
    // proves that the page survived the attempt to leave.
    flow.onMessage = [](PageFlow& self, const std::string& text) {
        if (text == kReady) self.Reply("leave");
        else if (text == "echo:after-leave") self.Reply("frame");
        else self.presenter->Exit();
    };
    EXPECT_EQ(RunPresenter(flow), 0);
    // The foreign frame never loads: the page's policy refuses frames, and a navigation into one is cancelled.
    const std::vector<std::string> expected{kReady, "echo:after-leave", "frame-added"};
    EXPECT_EQ(flow.messages, expected);
    // The count is left open because the page's policy may stop the frame before any navigation
    // starts, or the navigation may be cancelled as a second entry.
    ASSERT_GE(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0], "https://example.org/");
    // Each cancelled navigation is reported as a frame load that failed.
    const auto events = presenter_test_support::DecodeTelemetry(flow.telemetry);
    std::vector<std::map<std::string, std::string>> frames;
    for (const auto& event : events) {
        if (event.name == "Telemetry.WebView.FrameLoaded") frames.push_back(event.data);
    }
    ASSERT_EQ(frames.size(), cancelled.size());
    EXPECT_EQ(frames[0].at("id"), "1");
    EXPECT_EQ(frames[0].at("uri"), "https://example.org/");
    EXPECT_EQ(frames[0].at("success"), "false");
    EXPECT_EQ(frames[0].at("result"), "14");
    // The member is absent, not false, when all values could be read.
    EXPECT_EQ(frames[0].count("partial_data"), 0u);
}

TEST_F(WebView2AppTest, OnlyTextMessagesReachTheFlow) {
    PageFlow flow(QDX_WEBVIEW_TEST_PAGES, "bridge.html");
    // The page's reply to "object" is a message that is not text, followed by a text one. Only the
    // second may arrive, and it ends the run.
    flow.onMessage = [](PageFlow& self, const std::string& text) {
        if (text == kReady) self.Reply("object");
        else self.presenter->Exit();
    };
    EXPECT_EQ(RunPresenter(flow), 0);
    const std::vector<std::string> expected{kReady, "after-object"};
    EXPECT_EQ(flow.messages, expected);
}

TEST_F(WebView2AppTest, OnlyWebLinksGoToTheOpenerAsOneArgument) {
    const std::string record = ::testing::TempDir() + "webview2_opener_" + std::to_string(::getpid());
    ::unlink(record.c_str());
    ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    // The read end is opened first and without blocking: a blocking open would wait for a writer,
    // and the opener's own open for writing would wait for a reader.
    const int reader = ::open(record.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ::setenv("QDX_LINK_OPENER_RECORD", record.c_str(), 1);
    InstallCore::LinkOpener::SetProgramForTesting(QDX_TEST_LINK_OPENER);

    std::vector<std::pair<std::string, bool>> handled;
    PageFlow flow(QDX_WEBVIEW_TEST_PAGES, "bridge.html");
    BrowserPresenter::TestHooks hooks;
    // The run ends at the https link, which the expected list has last, so both links have been
    // handled by then.
    hooks.newWindowHandled = [&](const std::string& uri, bool opened) {
        handled.emplace_back(uri, opened);
        if (uri.rfind("https:", 0) == 0) flow.presenter->Exit();
    };
    BrowserPresenter::SetTestHooks(hooks);
    flow.onMessage = [](PageFlow& self, const std::string& text) {
        if (text == kReady) self.Reply("links");
    };
    EXPECT_EQ(RunPresenter(flow), 0);
    const std::vector<std::pair<std::string, bool>> expected{{std::string(InstallCore::WebView2Resources::kOrigin) + "/data.json", false},
                                                             {"https://example.org/help", true}};
    EXPECT_EQ(handled, expected);
    std::vector<std::string> openLinks;
    for (const auto& event : presenter_test_support::DecodeTelemetry(flow.telemetry)) {
        if (event.name == "Telemetry.WebView.OpenLink") openLinks.push_back(event.data.at("uri"));
    }
    EXPECT_EQ(openLinks, (std::vector<std::string>{expected[0].first, expected[1].first}));

    // The opener writes its arguments and a closing line; the wait only bounds a failure.
    std::string written;
    // Output may arrive in pieces, so it is gathered until the closing line. If poll fails or 60
    // seconds pass in silence, the loop ends and the comparison below reports what is missing.
    while (written.find("--\n") == std::string::npos) {
        pollfd ready{reader, POLLIN, 0};
        if (::poll(&ready, 1, 60000) <= 0) break;
        char buffer[256];
        const ssize_t count = ::read(reader, buffer, sizeof buffer);
        if (count > 0) written.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(reader);
    ::unlink(record.c_str());
    // One line before the marker means one argument and one launch; the data.json link, reported
    // as not opened, left no trace.
    EXPECT_EQ(written, "https://example.org/help\n--\n");
}

TEST_F(WebView2AppTest, BrowserCreationIsRetriedTwiceThenFails) {
    // The number of creations made to fail, then the expected result, the retry numbers given to
    // the hook, the page's messages, and the statuses written as details=result.
    struct Case {
        int failures;
        std::int32_t result;
        std::vector<std::int32_t> retries;
        std::vector<std::string> messages;
        std::vector<std::string> statuses;
    };
    const std::string failed = "webview2_controller_creation_error_0x80004005_retry_";
    // Three failures use up the first attempt and both retries, giving error statuses 0, 1 and 2
    // and no page message. With two failures the third attempt succeeds, so the run ends with 0
    // although two errors were reported.
    const Case cases[] = {
        {3, BrowserPresenter::kResultBrowserFailed, {1, 2}, {},
         {"webview2_app_started=0", failed + "0=5", failed + "1=5", failed + "2=5", "webview2_app_ended=5"}},
        {2, 0, {1, 2}, {kReady},
         {"webview2_app_started=0", failed + "0=5", failed + "1=5", "webview2_app_ended=0"}},
        {1, 0, {1}, {kReady}, {"webview2_app_started=0", failed + "0=5", "webview2_app_ended=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        std::vector<std::int32_t> retries;
        BrowserPresenter::TestHooks hooks;
        hooks.creationFailures = c.failures;
        hooks.creationRetried = [&](std::int32_t retry) { retries.push_back(retry); };
        BrowserPresenter::SetTestHooks(hooks);
        PageFlow flow(QDX_WEBVIEW_TEST_PAGES, "bridge.html");
        // Any message ends the run; when creation fails for good, none comes and Run returns by
        // itself.
        flow.onMessage = [](PageFlow& self, const std::string&) { self.presenter->Exit(); };
        EXPECT_EQ(RunPresenter(flow), c.result);
        EXPECT_EQ(retries, c.retries);
        EXPECT_EQ(flow.messages, c.messages);
        EXPECT_EQ(StatusDetails(flow.telemetry), c.statuses);
    }
}

TEST_F(WebView2AppTest, OnlyTheMessageEntryMayBeCalled) {
    PageFlow flow(QDX_WEBVIEW_TEST_PAGES, "bridge.html");
    flow.onMessage = [](PageFlow& self, const std::string& text) {
        if (text == kReady) {
            // Had the eval run, the page would have tried to leave for another address. The echo
            // of the next reply shows it is still in place and that the refused call did not block
            // later ones.
            const wchar_t* arguments[] = {L"location.href='https://example.org/'"};
            self.presenter->InvokeScriptAsync(L"eval", arguments, 1);
            self.Reply("still-here");
        } else {
            self.presenter->Exit();
        }
    };
    EXPECT_EQ(RunPresenter(flow), 0);
    const std::vector<std::string> expected{kReady, "echo:still-here"};
    EXPECT_EQ(flow.messages, expected);
}

}  // namespace
}  // namespace webview2_app_test
