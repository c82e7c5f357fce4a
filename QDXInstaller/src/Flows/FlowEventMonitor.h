#pragma once

#include "InstallCore/src/DataModel/EventManager.h"
#include "InstallCore/src/DataModel/EventSequence.h"
#include "InstallCore/src/DataModel/SettingManager.h"
#include "InstallCore/src/Utility/RepeatCounter.h"
#include "QDXInstaller/src/Common/InstallerTelemetry.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Installer {

class WebViewAppController;

// Turns the flow events into telemetry checkpoints and, for failures, into the result codes recorded on the
// controller. Its events are delivered one at a time in the order they were triggered, so the discard that an
// installation attempt begins with can never run after a failure code of that attempt was recorded.
class FlowEventMonitor {
public:
    // One handler per subscribed event, in subscription order.
    struct Row {
        const char* event;
        void (FlowEventMonitor::*handler)(const std::wstring& payload);
    };
    static const std::vector<Row>& Rows();
    // Checkpoints the page can ask for (EULA answer, browser status, opened links) sent in one run; later ones are
    // dropped, so a page that repeats them cannot grow the telemetry's queue.
    static constexpr std::uint32_t kPageCheckpointLimit = 64;

    FlowEventMonitor(WebViewAppController& controller, InstallerTelemetry& telemetry,
                     InstallCore::SettingManager& settings, InstallCore::EventManager& events);
    FlowEventMonitor(const FlowEventMonitor&) = delete;
    FlowEventMonitor& operator=(const FlowEventMonitor&) = delete;
    // Unsubscribes, then waits for a delivery still running on another thread.
    virtual ~FlowEventMonitor();

    // Subscribes every row; false at the first subscription that fails (logged).
    bool Start();

    // Result codes derived from payloads.
    static std::int32_t OsCheckResult(const std::wstring& payload);
    static std::int32_t InstallFailureResult(const std::wstring& payload);
    static std::int32_t WebViewStatusResult(const std::wstring& payload);

private:
    void Dispatch(const std::string& name, const std::wstring& payload);
    void Send(std::int32_t result, const wchar_t* name, std::uint32_t metric, const std::wstring& data);
    std::uint32_t Duration(const char* key) const;
    // True while the page's checkpoints stay within their limit; logs the ones dropped.
    bool AcceptPageCheckpoint(const wchar_t* name);

    void OnOsCheckFailed(const std::wstring& payload);
    void OnOverInstallCheckFailed(const std::wstring& payload);
    void OnInternalProductCheckFailed(const std::wstring& payload);
    void OnExternalProductCheckFailed(const std::wstring& payload);
    void OnEulaAccepted(const std::wstring& payload);
    void OnInstallInitiated(const std::wstring& payload);
    void OnInstallProgress(const std::wstring& payload);
    void OnInstallSucceeded(const std::wstring& payload);
    void OnInstallFailed(const std::wstring& payload);
    void OnOverInstallStarted(const std::wstring& payload);
    void OnOverInstallSucceeded(const std::wstring& payload);
    void OnOverInstallFailed(const std::wstring& payload);
    void OnUninstallZrtLaunched(const std::wstring& payload);
    void OnUninstallZrtFailed(const std::wstring& payload);
    void OnCleanupFailed(const std::wstring& payload);
    void OnCleanupCompleted(const std::wstring& payload);
    void OnWebViewRequired(const std::wstring& payload);
    void OnWebViewStatus(const std::wstring& payload);
    void OnWebViewOpenLink(const std::wstring& payload);

    WebViewAppController& controller_;
    InstallerTelemetry& telemetry_;
    InstallCore::SettingManager& settings_;
    InstallCore::EventManager& events_;
    std::vector<InstallCore::EventManager::ListenerHandle> handles_;
    std::atomic<bool> installStarted_{false};
    std::atomic<std::uint32_t> pageCheckpoints_{0};
    InstallCore::RepeatCounter droppedPageCheckpoints_;
    std::shared_ptr<InstallCore::EventSequence> sequence_;
};

}  // namespace Installer
