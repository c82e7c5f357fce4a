#pragma once

#include "InstallCore/include/WebView/IWebViewAppController.h"
#include "InstallCore/src/DataModel/EventManager.h"
#include "InstallCore/src/DataModel/ResourceManager.h"
#include "InstallCore/src/DataModel/SettingManager.h"
#include "InstallCore/src/Utility/ThreadPool.h"
#include "QDXInstaller/src/Common/InstallerTelemetry.h"
#include "QDXInstaller/src/Flows/ComponentManager.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Installer {

class BaseFlow;
class FlowEventMonitor;

// The application object of `install`: the thread pool every event is delivered on, the event manager, the
// component manager, the flow-event monitor, the current flow and the result codes the exit code comes from.
class WebViewAppController : public InstallCore::IWebViewAppController {
public:
    static constexpr std::int32_t kWindowWidth = 694;
    static constexpr std::int32_t kWindowHeight = 556;

    // The three are borrowed for the controller's life.
    WebViewAppController(InstallCore::SettingManager& settings, InstallCore::ResourceManager& resources,
                         InstallerTelemetry& telemetry);
    WebViewAppController(const WebViewAppController&) = delete;
    WebViewAppController& operator=(const WebViewAppController&) = delete;

    // Starts the pool and builds the event manager, the component manager and the monitor; false when the
    // monitor cannot subscribe or a standard exception occurs.
    bool Initialize();

    bool IsSilentMode() override;
    bool IsRightToLeft() override;
    bool IsDevToolsEnabled() override;
    InstallCore::IWebViewFlow* GetFlow(InstallCore::IWebViewPresenter* presenter) override;
    void SetAppError(std::int32_t error) override;
    std::int32_t GetAppError() override;
    void GetWindowSize(std::int32_t& width, std::int32_t& height) override;
    const wchar_t* GetWorkingDirectory() override;
    bool IsReskinEnabled() override;
    // Stops the pool after every queued job has run, then destroys the monitor, the flow, the component manager
    // and the event manager, in that order.
    ~WebViewAppController() override;
    // Moves the recorded codes to the discarded ones (a code equal to the last discarded one is not repeated).
    virtual void DiscardAppErrors();

    // Replaces the current flow by a new one: the page-driven flow for a presenter, the silent flow without one.
    // Null before Initialize.
    BaseFlow* CreateFlow(InstallCore::IWebViewPresenter* presenter);
    bool IsWebView2Enabled();

    InstallCore::EventManager* GetEventManager() { return events_.get(); }
    BaseFlow* GetCurrentFlow() { return flow_.get(); }
    std::vector<std::int32_t> GetDiscardedAppErrors();
    ComponentManager* GetComponentManager() { return components_.get(); }

protected:
    // The component manager Initialize builds; tests give their own.
    virtual std::unique_ptr<ComponentManager> MakeComponentManager();

private:
    InstallCore::SettingManager& settings_;
    InstallCore::ResourceManager& resources_;
    InstallerTelemetry& telemetry_;
    InstallCore::ThreadPool pool_;
    std::unique_ptr<InstallCore::EventManager> events_;
    std::unique_ptr<ComponentManager> components_;
    std::shared_ptr<BaseFlow> flow_;
    std::unique_ptr<FlowEventMonitor> monitor_;
    std::mutex codesLock_;
    std::vector<std::int32_t> recorded_;
    std::vector<std::int32_t> discarded_;
};

}  // namespace Installer
