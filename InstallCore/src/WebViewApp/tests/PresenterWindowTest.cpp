// What both presenters' windows tell the page by themselves: a refused close and the desktop's high contrast.
#include "InstallCore/src/WebView2App/WebView2App.h"
#include "InstallCore/src/WebView2App/tests/PresenterTestSupport.h"
#include "InstallCore/src/WebViewApp/WebViewApp.h"
#include "platform/browser/BrowserWindow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace presenter_window_test {
namespace {

using InstallCore::BrowserPresenter;
using presenter_test_support::PageFlow;
using presenter_test_support::TestController;

enum class Presenter { Modern, Older };

// Closes the window (past any refusal) when the test has not ended it in time: an answer that never comes fails the
// test instead of hanging it. The limit leaves a loaded machine room to start the browser and still ends before the
// test's own time-out.
class Watchdog {
public:
    explicit Watchdog(platform::BrowserWindow*& window) : window_(window), thread_([this] { Watch(); }) {}
    ~Watchdog() {
        {
            std::scoped_lock lock(lock_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    bool Fired() const { return fired_; }

private:
    void Watch() {
        std::unique_lock lock(lock_);
        if (changed_.wait_for(lock, std::chrono::seconds(30) * QDX_TEST_TIMEOUT_SCALE, [this] { return done_; })) return;
        fired_ = true;
        // The test's own pointer, which outlives this watchdog.
        platform::BrowserWindow::PostToMainThread([&window = window_] {
            if (window != nullptr) window->Close();
        });
    }
    platform::BrowserWindow*& window_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

std::int32_t RunPresenter(Presenter kind, PageFlow& flow) {
    TestController controller(&flow);
    if (kind == Presenter::Modern) {
        InstallCore::WebView2App presenter(&controller);
        return presenter.Run(1);
    }
    InstallCore::WebViewApp presenter(&controller);
    return presenter.Run(1);
}

class PresenterWindowTest : public ::testing::TestWithParam<Presenter> {
protected:
    void SetUp() override {
        if (!presenter_test_support::HaveDisplay()) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
        ASSERT_TRUE(platform::BrowserWindow::InitializeToolkit());
    }
    void TearDown() override {
        BrowserPresenter::SetTestHooks({});
        platform::BrowserWindow::SetThemeNameForTesting("Adwaita");
    }
};

// No window manager here: the close requests come as the X client messages a window manager sends for the title
// bar's button or Alt+F4. While closing is locked each one is refused, the window stays and the page hears of it
// from the presenter's own script (no bridge message); once unlocked the same request closes the window.
TEST_P(PresenterWindowTest, ARefusedCloseKeepsTheWindowAndTellsThePage) {
    PageFlow flow(QDX_WEBVIEW_TEST_PAGES, "window.html");
    platform::BrowserWindow* window = nullptr;
    std::vector<bool> openAtRefusal;
    BrowserPresenter::TestHooks hooks;
    hooks.pageLoaded = [&](platform::BrowserWindow& loaded) {
        window = &loaded;
        flow.presenter->EnableClose(false);
        window->SendCloseRequestForTesting();
    };
    BrowserPresenter::SetTestHooks(hooks);
    flow.onMessage = [&](PageFlow& self, const std::string& text) {
        if (text != "close-refused" || window == nullptr) return;
        openAtRefusal.push_back(window->IsOpenForTesting());
        // The user tries again; after the second refusal the installation ends and closing is allowed.
        if (openAtRefusal.size() == 2) self.presenter->EnableClose(true);
        window->SendCloseRequestForTesting();
    };
    {
        Watchdog watchdog(window);
        EXPECT_EQ(RunPresenter(GetParam(), flow), BrowserPresenter::kResultClosed);
        EXPECT_FALSE(watchdog.Fired()) << "the page never heard of the refused close";
        window = nullptr;
    }
    EXPECT_EQ(openAtRefusal, (std::vector<bool>{true, true}));
    EXPECT_EQ(flow.messages, (std::vector<std::string>{"ready:", "close-refused", "close-refused"}));
}

// The presenter reads the desktop's high contrast (here from the toolkit's theme, as a desktop sets it) and the page
// has the classes on <html> before its own first script runs; a later change of the desktop follows.
TEST_P(PresenterWindowTest, HighContrastClassesAreOnThePageBeforeItPaints) {
    struct Case {
        const char* theme;
        const char* atStart;
        const char* changedTo;     // the theme the desktop switches to while the page shows
        const char* afterChange;
    };
    const Case cases[] = {
        {"HighContrast", "qdx-high-contrast qdx-high-contrast-light", "HighContrastInverse",
         "qdx-high-contrast qdx-high-contrast-dark"},
        {"HighContrastInverse", "qdx-high-contrast qdx-high-contrast-dark", "Adwaita", ""},
        {"Adwaita", "", "HighContrast", "qdx-high-contrast qdx-high-contrast-light"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.theme);
        platform::BrowserWindow::SetThemeNameForTesting(c.theme);
        PageFlow flow(QDX_WEBVIEW_TEST_PAGES, "window.html");
        bool loaded = false;
        platform::BrowserWindow* window = nullptr;
        BrowserPresenter::TestHooks hooks;
        hooks.pageLoaded = [&](platform::BrowserWindow& shown) {
            loaded = true;
            window = &shown;
            platform::BrowserWindow::SetThemeNameForTesting(c.changedTo);
        };
        BrowserPresenter::SetTestHooks(hooks);
        flow.onMessage = [&](PageFlow& self, const std::string& text) {
            if (text.rfind("classes:", 0) == 0 && loaded) self.presenter->Exit();
        };
        {
            Watchdog watchdog(window);
            EXPECT_EQ(RunPresenter(GetParam(), flow), BrowserPresenter::kResultClosed);
            EXPECT_FALSE(watchdog.Fired()) << "the page's classes did not follow the desktop";
            window = nullptr;
        }
        ASSERT_FALSE(flow.messages.empty());
        EXPECT_EQ(flow.messages.front(), std::string("ready:") + c.atStart);
        EXPECT_EQ(flow.messages.back(), std::string("classes:") + c.afterChange);
    }
}

INSTANTIATE_TEST_SUITE_P(BothPresenters, PresenterWindowTest, ::testing::Values(Presenter::Modern, Presenter::Older),
                         [](const auto& info) { return info.param == Presenter::Modern ? "Modern" : "Older"; });

}  // namespace
}  // namespace presenter_window_test
