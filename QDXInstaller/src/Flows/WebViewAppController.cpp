#include "QDXInstaller/src/Flows/WebViewAppController.h"

#include "Integration/core_log.h"
#include "platform/text/AsciiText.h"
#include "QDXInstaller/src/Flows/BaseFlow.h"
#include "QDXInstaller/src/Flows/DisplayCulture.h"
#include "QDXInstaller/src/Flows/FlowEventMonitor.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"
#include "QDXInstaller/src/Flows/SilentFlow.h"
#include "QDXInstaller/src/Flows/WebViewFlow.h"
#include "QDXInstaller/src/Installer/InstallerFolders.h"

#include <exception>
#include <string>

namespace Installer {

WebViewAppController::WebViewAppController(InstallCore::SettingManager& settings,
                                           InstallCore::ResourceManager& resources, InstallerTelemetry& telemetry)
    : settings_(settings), resources_(resources), telemetry_(telemetry) {}

WebViewAppController::~WebViewAppController() {
    // Every queued delivery runs before the objects its handlers use are destroyed.
    pool_.Stop(true);
    monitor_.reset();
    flow_.reset();
    components_.reset();
    events_.reset();
}

std::unique_ptr<ComponentManager> WebViewAppController::MakeComponentManager() {
    return std::make_unique<ComponentManager>(resources_, settings_, *events_);
}

bool WebViewAppController::Initialize() {
    try {
        static_cast<void>(pool_.Start());
        // The monitor of an earlier Initialize goes first: it is subscribed on the event manager being replaced.
        monitor_.reset();
        events_ = std::make_unique<InstallCore::EventManager>(pool_);
        static_cast<void>(events_->Initialize());
        components_ = MakeComponentManager();
        monitor_ = std::make_unique<FlowEventMonitor>(*this, telemetry_, settings_, *events_);
        if (!monitor_->Start()) {
            CORE_LOG(4, L"Failed to start flow event monitor");
            return false;
        }
        static_cast<void>(InitLanguageSelection(resources_, settings_));
        static_cast<void>(LoadDisplayStrings(resources_));
        static_cast<void>(LoadLocalizedDisplayStrings(resources_, settings_));
        return true;
    } catch (const std::exception& exception) {
        CORE_LOG(4, L"Failed to initialize due to exception: %hs", exception.what());
        return false;
    }
}

bool WebViewAppController::IsSilentMode() {
    if (GetBoolSetting(settings_, "Installer.SilentMode")) return true;
    int level = 0;
    return settings_.GetInt("Installer.SilentMode", level) && level > 0;
}

bool WebViewAppController::IsRightToLeft() {
    return GetBoolSetting(settings_, "Installer.DisplayDirectionRtl");
}

bool WebViewAppController::IsDevToolsEnabled() {
    return GetBoolSetting(settings_, "DevTools.Enabled");
}

InstallCore::IWebViewFlow* WebViewAppController::GetFlow(InstallCore::IWebViewPresenter* presenter) {
    if (flow_) return flow_.get();
    return CreateFlow(presenter);
}

BaseFlow* WebViewAppController::CreateFlow(InstallCore::IWebViewPresenter* presenter) {
    if (flow_) {
        CORE_LOG(6, L"Release existing flow");
        // The next flow still runs from the program's folder.
        flow_->KeepProcessDirectory();
        flow_.reset();
    }
    if (!events_ || !components_) return nullptr;
    if (presenter != nullptr) {
        flow_ = std::make_shared<WebViewFlow>(*components_, resources_, settings_, *events_, presenter);
    } else {
        flow_ = std::make_shared<SilentFlow>(*components_, resources_, settings_, *events_);
    }
    return flow_.get();
}

void WebViewAppController::SetAppError(std::int32_t error) {
    std::scoped_lock lock(codesLock_);
    CORE_LOG(6, L"Application error encountered. Error: %ld", static_cast<long>(error));
    recorded_.push_back(error);
}

std::int32_t WebViewAppController::GetAppError() {
    std::scoped_lock lock(codesLock_);
    return recorded_.empty() ? 0 : recorded_.back();
}

void WebViewAppController::DiscardAppErrors() {
    std::scoped_lock lock(codesLock_);
    for (const std::int32_t code : recorded_) {
        if (discarded_.empty() || discarded_.back() != code) discarded_.push_back(code);
    }
    recorded_.clear();
}

std::vector<std::int32_t> WebViewAppController::GetDiscardedAppErrors() {
    std::scoped_lock lock(codesLock_);
    return discarded_;
}

void WebViewAppController::GetWindowSize(std::int32_t& width, std::int32_t& height) {
    width = kWindowWidth;
    height = kWindowHeight;
}

const wchar_t* WebViewAppController::GetWorkingDirectory() {
    return GetInstallerWorkingFolder().c_str();
}

bool WebViewAppController::IsReskinEnabled() {
    return true;
}

bool WebViewAppController::IsWebView2Enabled() {
    bool enabledByDefault = false;
    if (settings_.GetBool("WebView2.EnabledByDefault", enabledByDefault) && enabledByDefault) return true;
    int affiliateId = 0;
    if (!settings_.GetInt("Product.AffID", affiliateId)) return false;
    std::wstring enabledAffiliates;
    if (!settings_.GetString("WebView2.EnabledAffids", enabledAffiliates)) return false;
    const std::wstring wanted = std::to_wstring(affiliateId);
    for (const std::wstring& piece : platform::SplitText(enabledAffiliates, L',', true)) {
        if (piece == wanted) return true;
    }
    return false;
}

}  // namespace Installer
