#pragma once

#include "InstallCore/include/WebView/IWebViewAppController.h"
#include "InstallCore/include/WebView/IWebViewPresenter.h"
#include "InstallCore/src/WebView2App/PresenterLooks.h"
#include "InstallCore/src/Utility/DeliveryGate.h"
#include "InstallCore/src/WebView2App/WebViewAppTelemetry.h"
#include "platform/browser/BrowserWindow.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace InstallCore {

// The window, the browser and the page bridge both presenters share; each presenter gives its own surface (how
// the page is served and how messages pass) through the virtual calls.
class BrowserPresenter : public IWebViewPresenter {
public:
    static constexpr std::int32_t kResultClosed = 0;
    static constexpr std::int32_t kResultWindowFailed = 1;
    static constexpr std::int32_t kResultBrowserFailed = 5;
    static constexpr std::int32_t kResultWebProcessEnded = 6;

    // Tests only: what the run reports besides the flow, and injected creation failures.
    struct TestHooks {
        int creationFailures = 0;                                   // browser creations that fail first
        std::function<void(platform::BrowserWindow&)> windowCreated;  // the window made, before it is shown
        std::function<void(platform::BrowserWindow&)> pageLoaded;   // after each completed page load
        std::function<void(const std::string&)> navigationCancelled;
        std::function<void(std::int32_t retry)> creationRetried;
        std::function<void(const std::string& uri, bool opened)> newWindowHandled;
    };
    static void SetTestHooks(TestHooks hooks);

    // The page test driver of the presenters' test variants (a script of the test's run in the page, pictures of
    // the screens). Shipped presenters are built without one, and nothing sets it there: both calls stay empty.
    struct PageTestDriver {
        std::string (*lateScript)() = nullptr;  // run in the top frame after the page's own scripts
        void (*attach)(platform::BrowserWindow& window, std::function<void(std::string script)> runScript) = nullptr;
    };
    static void SetPageTestDriver(PageTestDriver driver);

    explicit BrowserPresenter(IWebViewAppController* controller);
    ~BrowserPresenter() override;
    BrowserPresenter(const BrowserPresenter&) = delete;
    BrowserPresenter& operator=(const BrowserPresenter&) = delete;

    // Shows the window and runs until it closes; the presenter's result code.
    std::int32_t Run(std::int32_t showCommand);

    void Minimize() override;
    void Exit() override;
    void InvokeScriptAsync(const wchar_t* function, const wchar_t* const* arguments,
                           std::int32_t argumentCount) override;
    void EnableClose(bool enable) override;

    // Whether a browser-creation failure after `retryCount` retries is tried again.
    static bool ShouldRetryCreation(std::int32_t retryCount, std::int32_t maximumRetries);
    // The desktop's theme as the presenter window follows it.
    static PresenterLooks::Theme ReadTheme(bool reskin);

protected:
    struct Surface {
        std::string scheme;
        std::string origin;
        std::string startPage;
        std::string messageHandler;
        std::string userScript;
        const char* dataFolderPrefix = "cv-inst-ui-";
        bool webProcessEndIsFailure = false;
        PresenterLooks::Presenter looks = PresenterLooks::Presenter::Modern;
        std::wstring statusPrefix;          // of the started, ended and creation-failure statuses
        std::int32_t maximumRetries = 0;    // browser creations tried again after a failure
        bool reportsCreationFailures = false;
        bool reportsCancelledNavigations = false;  // as frame loads that failed
    };
    virtual Surface GetSurface() const = 0;
    virtual std::optional<platform::BrowserResource> GetResource(const std::string& uri) = 0;
    // The script that hands `text` to the page.
    virtual std::string DeliveryScript(const std::string& text) const = 0;

    IWebViewFlow* Flow() const noexcept { return flow_; }

private:
    std::unique_ptr<platform::BrowserWindow> CreateBrowser(const platform::BrowserOptions& options);
    void Post(std::function<void(BrowserPresenter&)> task);
    void OnPageMessage(const std::string& text);
    void OnNewWindow(const std::string& uri);
    void OnNavigationCancelled(const std::string& uri);
    void OnWebProcessEnded();
    void OnThemeChanged();
    // Whether the user's request to close the window is granted.
    bool OnCloseRequested();
    void OnTextScaleChanged();
    void ApplyTextScale();

    IWebViewAppController* controller_;
    IWebViewFlow* flow_ = nullptr;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    bool reskin_ = false;
    std::int32_t result_ = 0;
    std::atomic<bool> closeEnabled_{true};
    std::int32_t retryCount_ = 0;
    bool darkMode_ = false;
    std::optional<bool> highContrastLight_;
    std::uint32_t textScaleFactor_ = 0;
    std::uint64_t cancelledNavigations_ = 0;
    std::unique_ptr<WebViewAppTelemetry> telemetry_;
    std::unique_ptr<platform::BrowserWindow> window_;
    // Posted work reaches the presenter through it; closed first when the presenter goes.
    std::shared_ptr<DeliveryGate> posted_;
};

}  // namespace InstallCore
