#pragma once

#include "InstallCore/include/WebView/IWebViewPresenter.h"
#include "InstallCore/include/WebView/ScriptAsyncInvoker.h"
#include "InstallCore/src/UIFramework/ScriptDataBridge.h"
#include "InstallCore/src/Utility/RepeatCounter.h"
#include "QDXInstaller/src/Flows/BaseFlow.h"
#include "QDXInstaller/src/Flows/PrereqStep.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Installer {

// The flow of an installation with a user interface. It does nothing by itself: the page triggers "Flow.*" events
// through the page bridge, and each runs a step of the base flow or a small action here. It is also the way back
// from the installer to the page.
class WebViewFlow : public BaseFlow, public InstallCore::ScriptAsyncInvoker {
public:
    static constexpr const char* kPrerequisiteCheckEvent = "Flow.Start.Prerequisite.Check";
    static constexpr const char* kInstallationEvent = "Flow.Start.Installation";
    static constexpr const char* kOverInstallationEvent = "Flow.Start.OverInstallation";
    static constexpr const char* kLaunchInstalledAppEvent = "Flow.Launch.InstalledApp";
    static constexpr const char* kInstalledProgramsEvent = "Flow.Launch.AddRemovePrograms";
    static constexpr const char* kZrtUninstallEvent = "Flow.Start.ZrtUninstall";
    static constexpr const char* kExitEvent = "Flow.Exit";
    static constexpr const char* kPrecheckProgressEvent = "Precheck.Progress.Update";
    static constexpr std::size_t kPageEventCount = 7;

    WebViewFlow(ComponentManager& components, InstallCore::ResourceManager& resources,
                InstallCore::SettingManager& settings, InstallCore::EventManager& events,
                InstallCore::IWebViewPresenter* presenter);
    // Ends the page's subscriptions and waits for handlers still running before the base flow goes.
    ~WebViewFlow() override;

    // Subscribes the page events; called when the page is ready. Only the first call of a run does anything.
    void Start() override;
    void ScriptNotify(const wchar_t* message) override;
    void ReleasePresenter() override;
    void InvokeScriptAsync(const std::wstring& function, const std::wstring& argument) override;

    void EnableCloseButton(bool enable);
    // The request names the checks to run as {"types":[...]}; text that is not JSON runs the default plan.
    void StartPrereqCheck(const std::wstring& request);
    // The installation and the over-installation share one start per run: a later start of either is logged and
    // ignored.
    void OnStartInstallation();
    void OnStartOverInstallation();
    void OnLaunchInstalledApp();
    // Opens the machine's installed programs list; with the payload "test" the command is only looked up.
    void LaunchAddRemovePrograms(const std::wstring& payload);
    void OnStartZrtUninstall();
    void OnExit();

    // The plan a request leads to, in running order.
    std::vector<PrereqStep> BuildPrereqPlan(const std::wstring& request);

private:
    using Handler = void (*)(WebViewFlow& flow, const std::wstring& payload);

    // One page event's handling: a trigger that comes while the last one is still handled is ignored, so a page
    // that repeats a trigger cannot pile up steps or tie up the pool's workers.
    struct PageEvent {
        const char* name = nullptr;
        std::atomic<bool> busy{false};
        InstallCore::RepeatCounter ignored;
    };

    void Subscribe(PageEvent& event, const char* name, Handler handler);
    void Handle(PageEvent& event, Handler handler, const std::wstring& payload);
    // True for the first installation or over-installation of the run; logs and refuses every later one.
    bool ClaimInstallation(const char* event);
    void RunPrereqPlan(const std::vector<PrereqStep>& plan);

    std::mutex presenterLock_;
    InstallCore::IWebViewPresenter* presenter_;
    // Steps the page starts run one after another: a page that starts the installation from the checks' final
    // progress may be heard before the check's handler has returned.
    std::mutex pageStepLock_;
    std::atomic<bool> started_{false};
    InstallCore::RepeatCounter repeatedStarts_;
    std::array<PageEvent, kPageEventCount> pageEvents_;
    std::atomic<bool> installationClaimed_{false};
    InstallCore::RepeatCounter repeatedInstallations_;
    std::vector<InstallCore::EventManager::ListenerHandle> subscriptions_;
    InstallCore::ScriptDataBridge bridge_;
};

}  // namespace Installer
