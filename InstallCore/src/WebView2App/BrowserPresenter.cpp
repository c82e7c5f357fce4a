#include "InstallCore/src/WebView2App/BrowserPresenter.h"

#include "InstallCore/src/WebView2App/LinkOpener.h"
#include "InstallCore/src/WebView2App/PresenterPageScripts.h"
#include "InstallCore/src/WebView2App/SplashPictures.h"
#include "InstallCore/src/WebView2App/SystemDetailsReader.h"
#include "Integration/core_log.h"
#include "platform/browser/DesktopSettings.h"
#include "platform/browser/TemporaryPrivateFolder.h"
#include "platform/browser/WebProcessSandbox.h"
#include "platform/text/TextEncoding.h"

#include <mutex>
#include <utility>

namespace InstallCore {
namespace {

std::mutex& HooksMutex() {
    static std::mutex mutex;
    return mutex;
}

BrowserPresenter::TestHooks& Hooks() {
    static BrowserPresenter::TestHooks hooks;
    return hooks;
}

BrowserPresenter::TestHooks CurrentHooks() {
    std::lock_guard lock(HooksMutex());
    return Hooks();
}

BrowserPresenter::PageTestDriver& Driver() {
    static BrowserPresenter::PageTestDriver driver;
    return driver;
}

BrowserPresenter::PageTestDriver CurrentDriver() {
    std::lock_guard lock(HooksMutex());
    return Driver();
}

// The code a failed browser creation reports (an unspecified failure).
constexpr std::uint32_t kCreationFailedCode = 0x80004005u;
// The web error status of a navigation the browser cancelled.
constexpr std::int32_t kNavigationCancelledStatus = 14;

std::optional<platform::BrowserColour> ToBrowserColour(const std::optional<PresenterLooks::Rgb>& colour) {
    if (!colour) return std::nullopt;
    return platform::BrowserColour{colour->red, colour->green, colour->blue};
}

}  // namespace

void BrowserPresenter::SetTestHooks(TestHooks hooks) {
    std::lock_guard lock(HooksMutex());
    Hooks() = std::move(hooks);
}

void BrowserPresenter::SetPageTestDriver(PageTestDriver driver) {
    std::lock_guard lock(HooksMutex());
    Driver() = driver;
}

bool BrowserPresenter::ShouldRetryCreation(std::int32_t retryCount, std::int32_t maximumRetries) {
    return retryCount < maximumRetries;
}

PresenterLooks::Theme BrowserPresenter::ReadTheme(bool reskin) {
    PresenterLooks::Theme theme;
    theme.reskin = reskin;
    SystemDetailsReader details;
    if (!details.IsDarkModeEnabled(theme.dark)) {
        CORE_LOG(4, L"Couldn't retrieve the desktop's dark mode setting. Skip dark mode handling");
    }
    theme.highContrastLight = platform::DesktopHighContrastIsLight();
    return theme;
}

BrowserPresenter::BrowserPresenter(IWebViewAppController* controller)
    : controller_(controller), posted_(std::make_shared<DeliveryGate>()) {
    controller_->GetWindowSize(width_, height_);
    reskin_ = controller_->IsReskinEnabled();
    flow_ = controller_->GetFlow(this);
    telemetry_ = std::make_unique<WebViewAppTelemetry>(flow_);
}

BrowserPresenter::~BrowserPresenter() {
    // Waits for posted work running on another thread; none starts afterwards.
    posted_->Close();
    window_.reset();
    if (flow_ != nullptr) flow_->ReleasePresenter();
}

void BrowserPresenter::Post(std::function<void(BrowserPresenter&)> task) {
    platform::BrowserWindow::PostToMainThread([this, gate = posted_, task = std::move(task)] {
        gate->Run([this, &task] { task(*this); });
    });
}

std::unique_ptr<platform::BrowserWindow> BrowserPresenter::CreateBrowser(const platform::BrowserOptions& options) {
    const TestHooks hooks = CurrentHooks();
    platform::BrowserCallbacks callbacks;
    callbacks.resource = [this](const std::string& uri) { return GetResource(uri); };
    callbacks.message = [this](const std::string& text) { OnPageMessage(text); };
    callbacks.newWindow = [this](const std::string& uri) { OnNewWindow(uri); };
    callbacks.navigationCancelled = [this, hooks](const std::string& uri) {
        OnNavigationCancelled(uri);
        if (hooks.navigationCancelled) hooks.navigationCancelled(uri);
    };
    callbacks.loaded = [this, hooks](bool success, const std::string& uri) {
        CORE_LOG(6, L"Navigation completed. Success:%d, URI: \"%ls\"", success ? 1 : 0,
                 platform::Utf8ToWide(uri).c_str());
        if (success && hooks.pageLoaded && window_) hooks.pageLoaded(*window_);
    };
    callbacks.webProcessEnded = [this] { OnWebProcessEnded(); };
    callbacks.closeRequested = [this] { return OnCloseRequested(); };
    callbacks.themeChanged = [this] { OnThemeChanged(); };
    callbacks.textScaleChanged = [this] { OnTextScaleChanged(); };
    if (retryCount_ < hooks.creationFailures) return nullptr;
    std::string error;
    std::unique_ptr<platform::BrowserWindow> window = platform::BrowserWindow::Create(options, callbacks, error);
    if (!window) CORE_LOG(4, L"Browser creation failed: %hs", error.c_str());
    return window;
}

std::int32_t BrowserPresenter::Run(std::int32_t) {
    const Surface surface = GetSurface();
    // Bubblewrap answers while the display opens and the theme is read.
    platform::WebProcessSandboxProbe sandboxProbe;
    // Without a display no browser can be shown at all: the result that lets the installer offer to install
    // without a window.
    std::string displayProblem;
    if (!platform::BrowserWindow::InitializeToolkit(displayProblem)) {
        CORE_LOG(4, L"Cannot show the installer's window: %hs", displayProblem.c_str());
        telemetry_->SendStatus(kResultBrowserFailed, surface.statusPrefix + L"_app_started", 0);
        return kResultBrowserFailed;
    }
    platform::BrowserOptions options;
    if (flow_ != nullptr) {
        wchar_t* title = nullptr;
        if (flow_->GetString(L"window.title", title) && title != nullptr) {
            options.title = platform::WideToUtf8(title);
            flow_->FreeString(title);
        }
    }
    options.width = width_;
    options.height = height_;
    options.rightToLeft = controller_->IsRightToLeft();
    options.devTools = controller_->IsDevToolsEnabled();
    options.scheme = surface.scheme;
    options.origin = surface.origin;
    options.messageHandler = surface.messageHandler;
    const PageTestDriver driver = CurrentDriver();
    if (driver.lateScript != nullptr) options.lateScript = driver.lateScript();
    const PresenterLooks::Theme theme = ReadTheme(reskin_);
    darkMode_ = theme.dark;
    highContrastLight_ = theme.highContrastLight;
    options.preferDarkTheme = theme.dark;
    // The page styles itself for high contrast from its first paint on.
    options.userScript = surface.userScript + "\n" + PresenterPageScripts::HighContrast(theme.highContrastLight);
    options.background = ToBrowserColour(PresenterLooks::Background(surface.looks, theme));
    const PresenterLooks::Splash splash = PresenterLooks::ChooseSplash(surface.looks, theme);
    CORE_LOG(6, L"Loading splash screen logo %d. Dark mode: %d, high contrast: %d", static_cast<int>(splash),
             theme.dark ? 1 : 0, theme.highContrastLight ? 1 : 0);
    options.splashPng = SplashPictureBytes(splash);
    if (options.splashPng.empty()) {
        CORE_LOG(4, L"Failed to load splash image resources. Resource ID: %d", static_cast<int>(splash));
    }
    // A fresh private folder each run: nothing another user placed there beforehand is ever used.
    platform::TemporaryPrivateFolder dataFolder(surface.dataFolderPrefix);
    options.dataFolder = dataFolder.Path();
    options.startUri = surface.startPage;
    // WebKit ends the whole browser when its sandbox cannot start: it is asked for only where a probe started it.
    std::string sandboxRefusal;
    options.webSandbox = sandboxProbe.Available(sandboxRefusal);
    if (options.webSandbox) {
        CORE_LOG(1, L"The page's web process runs in its sandbox");
    } else {
        CORE_LOG(4, L"The page's web process runs without its sandbox: %hs", sandboxRefusal.c_str());
    }

    telemetry_->SendStatus(result_, surface.statusPrefix + L"_app_started", 0);
    while (!window_) {
        window_ = CreateBrowser(options);
        if (window_) break;
        if (surface.reportsCreationFailures) {
            telemetry_->SendStatus(kResultBrowserFailed,
                                   WebViewAppTelemetry::CreationErrorDetails(surface.statusPrefix,
                                                                             L"controller_creation",
                                                                             kCreationFailedCode, retryCount_),
                                   0);
        }
        if (!ShouldRetryCreation(retryCount_, surface.maximumRetries)) {
            CORE_LOG(4, L"Browser creation failed after %d retries", static_cast<int>(retryCount_));
            result_ = kResultBrowserFailed;
            break;
        }
        ++retryCount_;
        CORE_LOG(6, L"Retrying WebView creation. Retry count: %d", static_cast<int>(retryCount_));
        const TestHooks hooks = CurrentHooks();
        if (hooks.creationRetried) hooks.creationRetried(retryCount_);
    }
    if (window_) {
        if (driver.attach != nullptr) {
            driver.attach(*window_, [this](std::string script) {
                Post([script = std::move(script)](BrowserPresenter& self) {
                    if (self.window_) self.window_->RunScript(script);
                });
            });
        }
        ApplyTextScale();
        if (const TestHooks hooks = CurrentHooks(); hooks.windowCreated) hooks.windowCreated(*window_);
        window_->Show();
        // The page is loading already, but its first resource is asked for only once the main loop runs.
        if (flow_ != nullptr) flow_->Start();
        window_->Run();
        window_.reset();
    }
    telemetry_->SendStatus(result_, surface.statusPrefix + L"_app_ended", 0);
    return result_;
}

void BrowserPresenter::ApplyTextScale() {
    SystemDetailsReader details;
    std::uint32_t percent = textScaleFactor_;
    if (!details.GetTextScaleFactor(percent) || percent == textScaleFactor_) return;
    textScaleFactor_ = percent;
    if (window_ && percent > 0) window_->SetTextScale(percent / 100.0);
}

void BrowserPresenter::OnTextScaleChanged() {
    const std::uint32_t before = textScaleFactor_;
    ApplyTextScale();
    if (textScaleFactor_ != before) {
        CORE_LOG(6, L"Text scale factor changed to %u%%. Refresh window size", textScaleFactor_);
    }
}

void BrowserPresenter::OnThemeChanged() {
    const PresenterLooks::Theme theme = ReadTheme(reskin_);
    if (!window_) return;
    if (theme.highContrastLight != highContrastLight_) {
        highContrastLight_ = theme.highContrastLight;
        CORE_LOG(6, L"The desktop's high contrast changed. On: %d, light: %d", highContrastLight_ ? 1 : 0,
                 highContrastLight_.value_or(false) ? 1 : 0);
        window_->RunScript(PresenterPageScripts::HighContrast(highContrastLight_));
    }
    if (theme.dark == darkMode_) return;
    darkMode_ = theme.dark;
    CORE_LOG(6, L"The desktop's theme changed. Dark mode: %d", darkMode_ ? 1 : 0);
    // The splash picture chosen at start stays; the colours follow the theme.
    window_->SetPreferDarkTheme(darkMode_);
    window_->SetBackground(ToBrowserColour(PresenterLooks::Background(GetSurface().looks, theme)));
}

bool BrowserPresenter::OnCloseRequested() {
    if (closeEnabled_.load()) return true;
    // The window stays; the page tells the user why nothing happened.
    CORE_LOG(6, L"Close request refused: the installation is running");
    if (window_) window_->RunScript(PresenterPageScripts::CloseRefused());
    return false;
}

void BrowserPresenter::OnNavigationCancelled(const std::string& uri) {
    const std::wstring wide = platform::Utf8ToWide(uri);
    CORE_LOG(2, L"Navigation away from the page cancelled: %ls", wide.c_str());
    if (GetSurface().reportsCancelledNavigations) {
        telemetry_->SendFrameLoaded(++cancelledNavigations_, wide, false, kNavigationCancelledStatus, false);
    }
}

void BrowserPresenter::OnPageMessage(const std::string& text) {
    if (flow_ != nullptr) flow_->ScriptNotify(platform::Utf8ToWide(text).c_str());
}

void BrowserPresenter::OnNewWindow(const std::string& uri) {
    const std::wstring wide = platform::Utf8ToWide(uri);
    CORE_LOG(6, L"New window requested for URI: %ls", wide.c_str());
    telemetry_->SendOpenLink(wide);
    bool opened = false;
    if (!LinkOpener::IsOpenable(uri)) {
        CORE_LOG(4, L"New window request rejected: not a web link");
    } else {
        opened = LinkOpener::Open(uri);
        if (!opened) CORE_LOG(4, L"Failed to open browser. URI: %ls", wide.c_str());
    }
    const TestHooks hooks = CurrentHooks();
    if (hooks.newWindowHandled) hooks.newWindowHandled(uri, opened);
}

void BrowserPresenter::OnWebProcessEnded() {
    if (!GetSurface().webProcessEndIsFailure) {
        CORE_LOG(4, L"The web process ended");
        return;
    }
    CORE_LOG(4, L"The web process ended; closing the window");
    result_ = kResultWebProcessEnded;
    if (window_) window_->Close();
}

void BrowserPresenter::Minimize() {
    Post([](BrowserPresenter& self) {
        if (self.window_) self.window_->Minimize();
    });
}

void BrowserPresenter::Exit() {
    Post([](BrowserPresenter& self) {
        // A close request: while closing is disabled it is refused, as the window's own close button is.
        if (self.window_ && self.closeEnabled_.load()) self.window_->Close();
    });
}

void BrowserPresenter::InvokeScriptAsync(const wchar_t* function, const wchar_t* const* arguments,
                                         std::int32_t argumentCount) {
    if (function == nullptr) return;
    const std::wstring name = function;
    // Only the page's message entry may be called from the installer side.
    if (name != L"processMessage") {
        CORE_LOG(4, L"Unsupported script invocation: %ls", name.c_str());
        return;
    }
    std::string text;
    if (arguments != nullptr && argumentCount > 0 && arguments[0] != nullptr) text = platform::WideToUtf8(arguments[0]);
    Post([text = std::move(text)](BrowserPresenter& self) {
        if (self.window_) self.window_->RunScript(self.DeliveryScript(text));
    });
}

void BrowserPresenter::EnableClose(bool enable) {
    closeEnabled_.store(enable);
    CORE_LOG(6, L"Enable flag for UI close is: %d", enable ? 1 : 0);
    // The flag holds at once; the close button follows on the window's thread.
    Post([enable](BrowserPresenter& self) {
        if (self.window_) self.window_->SetClosable(enable);
    });
}

}  // namespace InstallCore
