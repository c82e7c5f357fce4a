/*
 * Subscribes one table of flow events and answers each with a telemetry checkpoint, and for most
 * failures also with a result code on the controller. Start puts all subscriptions on one shared
 * sequence, whose callback enters Dispatch; Dispatch finds the row by name and calls its handler
 * with the raw payload. Handlers parse JSON through Payload where they need members, derive a code
 * with the static result functions and finish in Send. State kept between events is small: a flag
 * that limits install_started to one per attempt, and a counter that limits checkpoints the page
 * can cause.
 */
#include "QDXInstaller/src/Flows/FlowEventMonitor.h"

#include "InstallCore/src/Utility/JSONParser.h"
#include "platform/text/AsciiText.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Flows/PreFlowChecks.h"
#include "QDXInstaller/src/Flows/ResultCodes.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"
#include "QDXInstaller/src/Flows/WebViewAppController.h"

namespace Installer {
namespace {

// The payload as a JSON object; members are read only when it parsed.
class Payload {
public:
    // Relies on document_ being declared before parsed_: members are built in declaration order,
    // so the parser exists when Parse runs here.
    explicit Payload(const std::wstring& text) : parsed_(document_.Parse(text)) {}

    bool Int(const wchar_t* key, std::int32_t& value) const { return parsed_ && document_.GetInt(key, value); }
    bool Uint(const wchar_t* key, std::uint32_t& value) const { return parsed_ && document_.GetUint(key, value); }
    // A missing key, a value GetBool refuses and an unparsed payload all count as false.
    bool IsTrue(const wchar_t* key) const {
        bool value = false;
        return parsed_ && document_.GetBool(key, value) && value;
    }
    // Gives an empty string when the read fails, so callers can pass the result on as checkpoint
    // data without a check.
    std::wstring String(const wchar_t* key) const {
        std::wstring value;
        if (!parsed_ || !document_.GetString(key, value)) value.clear();
        return value;
    }

private:
    InstallCore::JSONParser document_;
    bool parsed_;
};

// The phase of the engine's process step: progress of it does not count as the installation having started.
constexpr std::int32_t kProcessPhase = 1;
// 0x3CFF, the low 16 bits of a deployment HRESULT such as 0x80073CFF.
constexpr std::uint32_t kSideloadingDisabledError = 15615;

}  // namespace

// Start subscribes from this table and Dispatch looks up in it, so a new event needs just a row
// and a handler. It is built once, on first use.
const std::vector<FlowEventMonitor::Row>& FlowEventMonitor::Rows() {
    static const std::vector<Row> rows = {
        {"OS.Check.Failed", &FlowEventMonitor::OnOsCheckFailed},
        {"OverInstall.Check.Failed", &FlowEventMonitor::OnOverInstallCheckFailed},
        {"Internal.Product.Check.Failed", &FlowEventMonitor::OnInternalProductCheckFailed},
        {"External.Product.Check.Failed", &FlowEventMonitor::OnExternalProductCheckFailed},
        {"UI.EULA.Accepted", &FlowEventMonitor::OnEulaAccepted},
        {"Install.Initiated", &FlowEventMonitor::OnInstallInitiated},
        {"Install.Progress.Update", &FlowEventMonitor::OnInstallProgress},
        {"Install.Succeeded", &FlowEventMonitor::OnInstallSucceeded},
        {"Install.Failed", &FlowEventMonitor::OnInstallFailed},
        {"OverInstall.Started", &FlowEventMonitor::OnOverInstallStarted},
        {"OverInstall.Succeeded", &FlowEventMonitor::OnOverInstallSucceeded},
        {"OverInstall.Failed", &FlowEventMonitor::OnOverInstallFailed},
        {"UninstallZRT.Launched", &FlowEventMonitor::OnUninstallZrtLaunched},
        {"UninstallZRT.Failed", &FlowEventMonitor::OnUninstallZrtFailed},
        {"Cleanup.Failed", &FlowEventMonitor::OnCleanupFailed},
        {"Cleanup.Completed", &FlowEventMonitor::OnCleanupCompleted},
        {"InstallCondition.WebViewRequired", &FlowEventMonitor::OnWebViewRequired},
        {"Telemetry.WebView.Status", &FlowEventMonitor::OnWebViewStatus},
        {"Telemetry.WebView.OpenLink", &FlowEventMonitor::OnWebViewOpenLink},
    };
    return rows;
}

FlowEventMonitor::FlowEventMonitor(WebViewAppController& controller, InstallerTelemetry& telemetry,
                                   InstallCore::SettingManager& settings, InstallCore::EventManager& events)
    : controller_(controller), telemetry_(telemetry), settings_(settings), events_(events) {}

// The sequence's callback holds a plain `this`, so Close has to come before the members are
// destroyed. sequence_ is null when Start was not called.
FlowEventMonitor::~FlowEventMonitor() {
    for (auto& handle : handles_) events_.Unsubscribe(handle);
    handles_.clear();
    if (sequence_) sequence_->Close();
}

// Call it once, since the destructor closes just the sequence held last. After a failed
// subscription the earlier handles stay in handles_, and the destructor unsubscribes them.
bool FlowEventMonitor::Start() {
    sequence_ = std::make_shared<InstallCore::EventSequence>(
        [this](const std::string& name, const std::wstring& payload) { Dispatch(name, payload); });
    for (const Row& row : Rows()) {
        // Passing the same sequence for each row is what orders different events against each
        // other, not just repeats of one event.
        InstallCore::EventManager::ListenerHandle handle = events_.SubscribeInOrder(row.event, sequence_);
        if (!handle) {
            CORE_LOG(4, L"Failed to register handler for event: %hs", row.event);
            return false;
        }
        handles_.push_back(std::move(handle));
    }
    return true;
}

// Expects `name` already case-folded: just the table's spelling is folded here, so
// "OS.Check.Failed" matches "os.check.failed". A name without a row is ignored.
void FlowEventMonitor::Dispatch(const std::string& name, const std::wstring& payload) {
    for (const Row& row : Rows()) {
        std::string event = row.event;
        platform::FoldAsciiInPlace(event);
        if (event == name) {
            (this->*row.handler)(payload);
            return;
        }
    }
}

void FlowEventMonitor::Send(std::int32_t result, const wchar_t* name, std::uint32_t metric,
                            const std::wstring& data) {
    telemetry_.Checkpoint(result, name, metric, data);
}

// The three page events share one counter. fetch_add returns the value before the increment, so
// calls 1 to 64 see 0 to 63 and pass, and call 65 sees 64 and is dropped.
bool FlowEventMonitor::AcceptPageCheckpoint(const wchar_t* name) {
    if (pageCheckpoints_.fetch_add(1) < kPageCheckpointLimit) return true;
    std::uint64_t dropped = 0;
    // Count decides whether this drop is logged and supplies the total for the message, which
    // keeps a flood of drops from having to log each one.
    if (droppedPageCheckpoints_.Count(dropped)) {
        CORE_LOG(4, L"Dropped the page's checkpoint %ls: more than %u in this run (%llu dropped)", name,
                 static_cast<unsigned>(kPageCheckpointLimit), static_cast<unsigned long long>(dropped));
    }
    return false;
}

// A setting that cannot be read gives 0, so a missing timing does not hold back the checkpoint.
std::uint32_t FlowEventMonitor::Duration(const char* key) const {
    int value = 0;
    if (!settings_.GetInt(key, value)) return 0;
    return static_cast<std::uint32_t>(value);
}

// {"error":3} gives the version-not-met code. An unreadable payload, a missing member and unlisted
// values such as 2 give the general check failure.
std::int32_t FlowEventMonitor::OsCheckResult(const std::wstring& payload) {
    std::int32_t error = 0;
    if (!Payload(payload).Int(L"error", error)) return kResultPreinstallationOsCheckFailed;
    switch (error) {
    case 1: return kResultPreinstallationOsNotSupported;
    case 3: return kResultPreinstallationOsVersionNotMet;
    case 4: return kResultPreinstallationOsBitnessNotSupported;
    case 5: return kResultPreinstallationArmKernelTooOld;
    default: return kResultPreinstallationOsCheckFailed;
    }
}

// The numbers 1 to 6 are InstallError's kinds, so the two lists must change together. Kinds 7 to
// 9, kind 0 and a missing error_type end in the general installation failure.
std::int32_t FlowEventMonitor::InstallFailureResult(const std::wstring& payload) {
    const Payload document(payload);
    std::int32_t type = 0;
    if (!document.Int(L"error_type", type)) return kResultInstallationFailure;
    switch (type) {
    case 1: {
        std::int32_t error = 0;
        // Without an error number the package failure is still reported, as the general deployment
        // failure.
        if (!document.Int(L"error", error)) error = 0;
        // Comparing the low word lets both the bare 15615 and the HRESULT 0x80073CFF match. The
        // cast to unsigned keeps the mask off a negative number.
        return (static_cast<std::uint32_t>(error) & 0xFFFFu) == kSideloadingDisabledError
                   ? kResultInstallationSideloadingDisabled
                   : kResultInstallationAppxDeploymentFailed;
    }
    case 2: return kResultInstallationProductQueryFailed;
    case 3: return kResultInstallationProductDownloadFailed;
    case 4: return kResultInstallationProductExtractionFailed;
    case 5: return kResultInstallationProductInstallFailed;
    case 6: return kResultInstallationServiceStartupFailed;
    default: return kResultInstallationFailure;
    }
}

// Unlike the other two mappings, a payload without a readable result counts as 0 and not as a
// failure. An unlisted number, such as 1 or 7, becomes the general presenter failure.
std::int32_t FlowEventMonitor::WebViewStatusResult(const std::wstring& payload) {
    std::int32_t result = 0;
    if (!Payload(payload).Int(L"result", result)) return 0;
    switch (result) {
    case 0: return 0;
    case 2: return kResultPresenterUnavailable;
    case 3: return kResultPresenterLaunchFailed;
    case 4: return kResultPresenterWebViewNotFound;
    case 5: return kResultPresenterWebViewCreationFailed;
    case 6: return kResultPresenterWebViewProcessTerminated;
    default: return kResultPresenterGeneralFailure;
    }
}

// The controller and the checkpoint get the same code, as in the other handlers that record an
// error.
void FlowEventMonitor::OnOsCheckFailed(const std::wstring& payload) {
    const std::int32_t code = OsCheckResult(payload);
    controller_.SetAppError(code);
    Send(code, L"unsupported_os", 0, L"");
}

void FlowEventMonitor::OnOverInstallCheckFailed(const std::wstring&) {
    controller_.SetAppError(kResultPreinstallationOverinstalling);
    Send(kResultPreinstallationOverinstalling, L"product_already_installed", 0, L"");
}

// The joined product names go to telemetry alone; the controller receives just the code.
void FlowEventMonitor::OnInternalProductCheckFailed(const std::wstring& payload) {
    const std::wstring products = JoinIncompatibleProductNames(payload);
    controller_.SetAppError(kResultPreinstallationIncompatibleInternalProduct);
    Send(kResultPreinstallationIncompatibleInternalProduct, L"internal_incompat_product_detected", 0, products);
}

void FlowEventMonitor::OnExternalProductCheckFailed(const std::wstring& payload) {
    const std::wstring products = JoinIncompatibleProductNames(payload);
    controller_.SetAppError(kResultPreinstallationIncompatibleThirdPartyProduct);
    Send(kResultPreinstallationIncompatibleThirdPartyProduct, L"external_incompat_product_detected", 0, products);
}

// The limit is checked first, so a dropped answer does not read the setting.
void FlowEventMonitor::OnEulaAccepted(const std::wstring&) {
    if (!AcceptPageCheckpoint(L"eula_accepted")) return;
    Send(0, L"eula_accepted", 0, GetStringSetting(settings_, "Product.EULAVersion"));
}

// Prepares for a new attempt, including a retry in the same run: install_started may be sent
// again, and codes left from the attempt before are discarded.
void FlowEventMonitor::OnInstallInitiated(const std::wstring&) {
    installStarted_.exchange(false);
    controller_.DiscardAppErrors();
    Send(0, L"install_initiated", 0, L"");
}

// Sends install_started once per attempt, at the first progress that is neither unspecified (0)
// nor the process step (1). With types 1, 1, 2, 2, 4 it goes out at the first 2.
void FlowEventMonitor::OnInstallProgress(const std::wstring& payload) {
    // Progress arrives often; this check spares parsing the payload once the checkpoint has been
    // sent.
    if (installStarted_.load()) return;
    std::int32_t type = 0;
    if (!Payload(payload).Int(L"type", type) || type == 0 || type == kProcessPhase) return;
    bool expected = false;
    // Testing and setting in one step means that just one caller can move the flag from false to
    // true and send.
    if (!installStarted_.compare_exchange_strong(expected, true)) return;
    Send(0, L"install_started", 0, L"");
}

// A required reboot is a success with its own code, recorded on the controller as well as sent.
// Without it the result is 0 and the controller is left alone.
void FlowEventMonitor::OnInstallSucceeded(const std::wstring& payload) {
    const bool rebootRequired = Payload(payload).IsTrue(L"reboot_required");
    if (rebootRequired) controller_.SetAppError(kResultSuccessRebootRequired);
    Send(rebootRequired ? kResultSuccessRebootRequired : 0, L"install_succeeded", Duration("Performance.InstallTime"),
         IsDesktopShortcutEnabled(settings_) ? L"desktop_shortcut_created" : L"");
}

// The code and the debug text come from the same payload; a missing debug_info sends empty data
// with the code unchanged.
void FlowEventMonitor::OnInstallFailed(const std::wstring& payload) {
    const std::int32_t code = InstallFailureResult(payload);
    const std::wstring debugInfo = Payload(payload).String(L"debug_info");
    controller_.SetAppError(code);
    Send(code, L"install_failed", Duration("Performance.InstallTime"), debugInfo);
}

// Discards earlier codes as OnInstallInitiated does, but leaves installStarted_ as it is.
void FlowEventMonitor::OnOverInstallStarted(const std::wstring&) {
    controller_.DiscardAppErrors();
    Send(0, L"overinstall_started", 0, L"");
}

void FlowEventMonitor::OnOverInstallSucceeded(const std::wstring&) {
    Send(0, L"overinstall_succeeded", Duration("Performance.OverInstallTime"), L"");
}

void FlowEventMonitor::OnOverInstallFailed(const std::wstring& payload) {
    const Payload document(payload);
    std::int32_t error = 0;
    // Just a readable error of 2 means that settings could not be stored; a missing member or
    // another number gives the general failure.
    const std::int32_t code = document.Int(L"error", error) && error == 2 ? kResultOverinstallationSettingStorageFailed
                                                                          : kResultOverinstallationFailure;
    const std::wstring debugInfo = document.String(L"debug_info");
    controller_.SetAppError(code);
    Send(code, L"overinstall_failed", Duration("Performance.OverInstallTime"), debugInfo);
}

// Shares its checkpoint name with OnUninstallZrtFailed, so the result, 0 here and -1 there, is
// what tells the two apart.
void FlowEventMonitor::OnUninstallZrtLaunched(const std::wstring& payload) {
    Send(0, L"uninstall_zrt", 0, payload);
}

void FlowEventMonitor::OnUninstallZrtFailed(const std::wstring& payload) {
    Send(-1, L"uninstall_zrt", 0, payload);
}

// Reports -1 to telemetry without touching the controller, so a failed cleanup does not replace
// the code of the failure recorded before it.
void FlowEventMonitor::OnCleanupFailed(const std::wstring& payload) {
    Send(-1, L"cleanup_failed", Duration("Performance.FailedInstallCleanupTime"), payload);
}

void FlowEventMonitor::OnCleanupCompleted(const std::wstring& payload) {
    Send(0, L"cleanup_complete", Duration("Performance.FailedInstallCleanupTime"), payload);
}

// The payload is plain text from InstallNotificationReceiver, empty or "existing_webview_version_"
// with a version, so it is forwarded without JSON parsing. It does not count towards the page
// limit.
void FlowEventMonitor::OnWebViewRequired(const std::wstring& payload) {
    Send(0, L"webview_required", 0, payload);
}

// A missing duration is sent as 0 and missing details as an empty string, so a partly filled
// payload still gives a checkpoint.
void FlowEventMonitor::OnWebViewStatus(const std::wstring& payload) {
    if (!AcceptPageCheckpoint(L"webview_status")) return;
    const Payload document(payload);
    std::uint32_t duration = 0;
    if (!document.Uint(L"duration", duration)) duration = 0;
    Send(WebViewStatusResult(payload), L"webview_status", duration, document.String(L"details"));
}

// Takes from the same allowance as the EULA and status checkpoints: many opened links can use it
// up for those too.
void FlowEventMonitor::OnWebViewOpenLink(const std::wstring& payload) {
    if (!AcceptPageCheckpoint(L"webview_openlink")) return;
    Send(0, L"webview_openlink", 0, Payload(payload).String(L"uri"));
}

}  // namespace Installer
