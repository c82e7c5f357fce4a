#include "InstallCore/src/WebView2App/BrowserPresenter.h"

#include "InstallCore/src/WebView2App/LinkOpener.h"
#include "InstallCore/src/WebView2App/SystemDetailsReader.h"
#include "Integration/core_log.h"
#include "platform/TemporaryPrivateFolder.h"
#include "platform/TextEncoding.h"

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

constexpr std::int32_t kMaximumRetries = 2;

}  // namespace

void BrowserPresenter::SetTestHooks(TestHooks hooks) {
    std::lock_guard lock(HooksMutex());
    Hooks() = std::move(hooks);
}

bool BrowserPresenter::ShouldRetryCreation(std::int32_t retryCount) {
    return retryCount < kMaximumRetries;
}

BrowserPresenter::BrowserPresenter(IWebViewAppController* controller)
    : controller_(controller), liveness_(std::make_shared<Liveness>()) {
    liveness_->presenter = this;
    controller_->GetWindowSize(width_, height_);
    reskin_ = controller_->IsReskinEnabled();
    flow_ = controller_->GetFlow(this);
}

BrowserPresenter::~BrowserPresenter() {
    liveness_->presenter = nullptr;
    window_.reset();
    if (flow_ != nullptr) flow_->ReleasePresenter();
}

void BrowserPresenter::Post(std::function<void(BrowserPresenter&)> task) {
    std::shared_ptr<Liveness> liveness = liveness_;
    platform::BrowserWindow::PostToMainThread([liveness, task = std::move(task)] {
        if (liveness->presenter != nullptr) task(*liveness->presenter);
    });
}

std::unique_ptr<platform::BrowserWindow> BrowserPresenter::CreateBrowser(const platform::BrowserOptions& options) {
    const TestHooks hooks = CurrentHooks();
    platform::BrowserCallbacks callbacks;
    callbacks.resource = [this](const std::string& uri) { return GetResource(uri); };
    callbacks.message = [this](const std::string& text) { OnPageMessage(text); };
    callbacks.newWindow = [this](const std::string& uri) { OnNewWindow(uri); };
    callbacks.navigationCancelled = [hooks](const std::string& uri) {
        CORE_LOG(2, L"Navigation away from the page cancelled: %ls", platform::Utf8ToWide(uri).c_str());
        if (hooks.navigationCancelled) hooks.navigationCancelled(uri);
    };
    callbacks.loaded = [this, hooks](bool success, const std::string& uri) {
        CORE_LOG(6, L"Navigation completed. Success:%d, URI: \"%ls\"", success ? 1 : 0,
                 platform::Utf8ToWide(uri).c_str());
        if (success && hooks.pageLoaded && window_) hooks.pageLoaded(*window_);
    };
    callbacks.webProcessEnded = [this] { OnWebProcessEnded(); };
    callbacks.closeRequested = [this] { return closeEnabled_.load(); };
    if (retryCount_ < hooks.creationFailures) return nullptr;
    std::string error;
    std::unique_ptr<platform::BrowserWindow> window = platform::BrowserWindow::Create(options, callbacks, error);
    if (!window) CORE_LOG(4, L"Browser creation failed: %hs", error.c_str());
    return window;
}

std::int32_t BrowserPresenter::Run(std::int32_t) {
    if (!platform::BrowserWindow::InitializeToolkit()) {
        CORE_LOG(4, L"Failed to instantiate application window");
        return kResultWindowFailed;
    }
    const Surface surface = GetSurface();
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
    options.userScript = surface.userScript;
    SystemDetailsReader details;
    bool dark = false;
    if (!details.IsDarkModeEnabled(dark)) {
        CORE_LOG(4, L"Couldn't retrieve the desktop's dark mode setting. Skip dark mode handling");
    }
    options.darkBackground = dark;
    // A fresh private folder each run: nothing another user placed there beforehand is ever used.
    platform::TemporaryPrivateFolder dataFolder(surface.dataFolderPrefix);
    options.dataFolder = dataFolder.Path();

    while (!window_) {
        window_ = CreateBrowser(options);
        if (window_) break;
        if (!ShouldRetryCreation(retryCount_)) {
            CORE_LOG(4, L"Browser creation failed after %d retries", static_cast<int>(retryCount_));
            return kResultBrowserFailed;
        }
        ++retryCount_;
        CORE_LOG(6, L"Retrying WebView creation. Retry count: %d", static_cast<int>(retryCount_));
        const TestHooks hooks = CurrentHooks();
        if (hooks.creationRetried) hooks.creationRetried(retryCount_);
    }
    std::uint32_t textScale = 0;
    if (details.GetTextScaleFactor(textScale) && textScale != 100) window_->SetTextScale(textScale / 100.0);
    window_->Show();
    if (flow_ != nullptr) flow_->Start();
    window_->Navigate(surface.startPage);
    window_->Run();
    window_.reset();
    return result_;
}

void BrowserPresenter::OnPageMessage(const std::string& text) {
    if (flow_ != nullptr) flow_->ScriptNotify(platform::Utf8ToWide(text).c_str());
}

void BrowserPresenter::OnNewWindow(const std::string& uri) {
    const std::wstring wide = platform::Utf8ToWide(uri);
    CORE_LOG(6, L"New window requested for URI: %ls", wide.c_str());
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
}

}  // namespace InstallCore
