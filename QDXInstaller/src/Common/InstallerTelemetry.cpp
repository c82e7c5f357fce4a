/*
 * Turns the milestones of an installation into analytics events and passes them to the engine
 * managed by the TelemetryCore base. An event method fills in its own metrics, AddCommonDimensions
 * adds the shared dimensions, and HandOver then sends the event or, while a background start is
 * running, queues it for FinishStart. Send merges the event over the base context, and SendEvent
 * creates and tracks the engine's event. One of the start methods has to run first, as events made
 * before that are dropped. startMutex_ guards the queue and Mutex() the sending; where both are
 * held, startMutex_ is taken first.
 */
#include "QDXInstaller/src/Common/InstallerTelemetry.h"

#include "InstallCore/src/Telemetry/IAnalyticsEvent.h"
#include "InstallCore/src/Utility/Guid.h"
#include "InstallCore/src/Utility/JSONParser.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Common/InstallerSettingReaders.h"
#include "QDXInstaller/src/Common/PiiPathScrubber.h"
#include "QDXInstaller/src/Flows/ResultCodes.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"
#include "platform/commandline/CommandLine.h"
#include "platform/process/ProcessInfo.h"
#include "platform/processlist/ProcessList.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"
#include "platform/time/RandomBytes.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

namespace Installer {
namespace {

// Carries the event's name through the dimensions: SendEvent creates the engine's event from it
// and does not pass it on as a dimension.
constexpr const wchar_t* kUniqueIdentifier = L"UniqueIdentifier";
constexpr const wchar_t* kProductKey = L"Software\\Corvane\\QDX";
constexpr const wchar_t* kMakerKey = L"Software\\Corvane";

std::wstring Unsigned(std::uint64_t value) { return std::to_wstring(value); }
// Goes through 32 unsigned bits, so a negative setting becomes a large number instead of text with
// a minus sign: -1 gives "4294967295".
std::wstring UnsignedSetting(int value) { return std::to_wstring(static_cast<std::uint32_t>(value)); }

// A random (version 4) identifier in the braced registry form; empty when no random bytes could be had.
std::wstring NewGuidText() {
    platform::GUID guid{};
    int error = 0;
    if (!platform::GenerateRandomBytes(&guid, sizeof(guid), error)) return {};
    // Puts the version 4 in the top four bits and, in the next line, the variant 10 in the top two
    // bits of Data4[0]; the other bits stay random. For example 0xABCD becomes 0x4BCD, and 0xFF
    // becomes 0xBF.
    guid.Data3 = static_cast<std::uint16_t>((guid.Data3 & 0x0FFF) | 0x4000);
    guid.Data4[0] = static_cast<std::uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
    wchar_t text[InstallCore::kGuidStringLength];
    return InstallCore::StringFromGUID2(guid, text, InstallCore::kGuidStringLength) > 0 ? std::wstring(text)
                                                                                       : std::wstring();
}

// True when the key exists, has no subkeys and holds no values. Values such as an installed product's
// "install_path" must survive the clean-up of an empty key.
bool IsEmptyKey(const wchar_t* path) {
    platform::HKEY key = nullptr;
    // A key that is missing or cannot be opened counts as not empty, so the clean-up leaves it
    // alone.
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, path, 0, platform::KEY_QUERY_VALUE, &key) !=
        platform::ERROR_SUCCESS) {
        return false;
    }
    platform::DWORD subKeys = 0;
    platform::DWORD values = 0;
    const platform::LSTATUS status =
        platform::RegQueryInfoKey(key, &subKeys, nullptr, &values, nullptr, nullptr, nullptr);
    platform::RegCloseKey(key);
    // The counts mean something only when the query succeeded; a failed query leaves them at 0,
    // which alone would look like an empty key.
    return status == platform::ERROR_SUCCESS && subKeys == 0 && values == 0;
}

}  // namespace

InstallerTelemetry::InstallerTelemetry(const InstallCore::SettingManager& settings) : settings_(settings) {}

InstallerTelemetry::~InstallerTelemetry() {
    // The join comes first: the thread works on this object, and destroying a joinable std::thread
    // would end the process. It also lets FinishStart send the queued events before the engine is
    // shut down.
    if (starter_.joinable()) starter_.join();
    // An exception must not leave a destructor, and the registry clean-up below still has to run
    // after a failed shutdown.
    try {
        Shutdown();
    } catch (const std::exception& exception) {
        CORE_LOG(4, L"Exception during TelemetryCore shutdown: %hs", exception.what());
    }
    DeleteEmptyProductKeys();
}

// Works from the child key up: the parent still counts the product key as a subkey until that is
// deleted, so it is examined only after a successful delete. If the product key holds a value or a
// subkey, both keys stay.
void InstallerTelemetry::DeleteEmptyProductKeys() {
    if (!IsEmptyKey(kProductKey)) return;
    if (platform::RegDeleteKeyEx(platform::HKEY_LOCAL_MACHINE, kProductKey, 0, 0) != platform::ERROR_SUCCESS) return;
    if (IsEmptyKey(kMakerKey)) platform::RegDeleteKeyEx(platform::HKEY_LOCAL_MACHINE, kMakerKey, 0, 0);
}

// Adds nothing to the shared context; this class's dimensions are set on each event in
// AddCommonDimensions.
void InstallerTelemetry::UpdateContext() {}

bool InstallerTelemetry::StartTelemetry(const std::wstring& cacheFolder) {
    if (cacheFolder.empty()) {
        CORE_LOG(4, L"Failed to initialize installer telemetry. Error: cache path required");
        return false;
    }
    InitSettings(kProductAbbreviation, cacheFolder, true);
    if (!Initialize(true)) {
        CORE_LOG(4, L"Failed to initialize telemetry core");
        return false;
    }
    // Set only after Initialize succeeded. From here on Accepting lets events through even without
    // a background start.
    started_ = true;
    return true;
}

// True means only that the start is under way, or that the fallback start succeeded; a later
// failure on the thread shows in the log and in the dropped events. Call it at most once per
// object, because assigning to a std::thread that is still joinable ends the process.
bool InstallerTelemetry::StartTelemetryInBackground(const std::wstring& cacheFolder) {
    if (cacheFolder.empty()) return StartTelemetry(cacheFolder);
    // Set before the thread exists, so that events made right after this call are queued and
    // FinishStart cannot clear the flag before it was set.
    starting_ = true;
    try {
        starter_ = std::thread([this, cacheFolder] {
            static_cast<void>(StartTelemetry(cacheFolder));
            FinishStart();
        });
    } catch (const std::system_error&) {
        // No thread could be created, so nobody would empty the queue: queuing is turned off and
        // the engine is started on the caller's thread.
        starting_ = false;
        return StartTelemetry(cacheFolder);
    }
    return true;
}

void InstallerTelemetry::FinishStart() {
    // Held until the queue is sent and starting_ is cleared. A HandOver call arriving meanwhile
    // waits here and then sends directly, so a new event cannot overtake the queued ones.
    std::scoped_lock lock(startMutex_);
    if (started_) {
        for (const MadeEvent& event : waiting_) Send(event);
    }
    waiting_.clear();
    starting_ = false;
}

// Rebuilt from the separate arguments of the running process, so quotes and spacing may differ
// from what was typed.
std::wstring InstallerTelemetry::ProcessCommandLine() {
    std::filesystem::path image;
    std::vector<std::string> arguments;
    if (platform::ReadProcessImageAndArguments(platform::CurrentProcessId(), image, arguments) || arguments.empty()) {
        return {};
    }
    std::vector<std::wstring> wide;
    wide.reserve(arguments.size());
    for (const std::string& argument : arguments) wide.push_back(platform::Utf8ToWide(argument));
    return platform::JoinCommandLine(wide);
}

std::wstring InstallerTelemetry::Scrubbed(const std::wstring& text) {
    return PiiPathScrubber::ScrubMachineUserPaths(text);
}

void InstallerTelemetry::InstallationStart(std::int32_t resultCode) {
    if (!Accepting()) return;
    Context dimensions;
    std::wstring commandLine = ProcessCommandLine();
    if (commandLine.empty()) commandLine = L"unknown";
    // Scrubbed here because AddCommonDimensions scrubs only the details.
    dimensions[L"hit_label_10"] = Scrubbed(commandLine);
    AddCommonDimensions(L"installer_installation_start", resultCode, GetResultName(resultCode), L"", dimensions);
}

void InstallerTelemetry::InstallationCancel(std::int32_t resultCode, const std::wstring& details) {
    if (!Accepting()) return;
    Context dimensions;
    AddCommonDimensions(L"installer_installation_cancel", resultCode, GetResultName(resultCode), details, dimensions);
}

void InstallerTelemetry::InstallationComplete(std::int32_t resultCode, const std::wstring& details) {
    if (!Accepting()) return;
    Context dimensions;
    // Added as unsigned values, where an overflow wraps instead of being undefined. An install
    // time of 3000 and an over-install time of 500 give "3500".
    const std::uint32_t installTime = static_cast<std::uint32_t>(GetInstallTime(settings_)) +
                                      static_cast<std::uint32_t>(GetOverInstallTime(settings_));
    dimensions[L"hit_metric_1"] = Unsigned(installTime);
    dimensions[L"hit_metric_2"] = UnsignedSetting(GetProductQueryTime(settings_));
    dimensions[L"hit_metric_3"] = UnsignedSetting(GetProductDownloadTime(settings_));
    dimensions[L"hit_metric_4"] = UnsignedSetting(GetProductInstallTime(settings_));
    dimensions[L"hit_metric_5"] = UnsignedSetting(GetFailedInstallCleanupTime(settings_));
    dimensions[L"hit_metric_6"] = UnsignedSetting(GetZrtUninstallTime(settings_));
    AddCommonDimensions(L"installer_installation_complete", resultCode, GetResultName(resultCode), details,
                        dimensions);
}

void InstallerTelemetry::Checkpoint(std::int32_t resultCode, const std::wstring& name, std::uint32_t metric,
                                    const std::wstring& data) {
    if (!Accepting()) return;
    Context dimensions;
    dimensions[L"hit_metric_1"] = Unsigned(metric);
    AddCommonDimensions(L"installer_installation_checkpoint", resultCode, name, data, dimensions);
}

bool InstallerTelemetry::AddCommonDimensions(const std::wstring& eventName, std::int32_t resultCode,
                                             const std::wstring& label, const std::wstring& details,
                                             Context& dimensions) {
    // Checked again although the event methods did so already, since this method is public and can
    // be called directly.
    if (!Accepting()) return false;
    const bool silent = IsSilentInstall(settings_);
    std::wstring screen = GetStringSetting(settings_, "Installer.ActiveScreen");
    if (screen.empty()) screen = L"na";
    // Measured from the construction of this object to the making of the event, so time spent in
    // the queue does not count.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               constructed_);
    dimensions[kUniqueIdentifier] = eventName;
    dimensions[L"hit_label_7"] = kInstallerVersion;
    // Both 0 and 1 count as success; the exact code goes into Hit.Label.2.
    dimensions[L"Event.Label"] = resultCode == 0 || resultCode == 1 ? L"success" : L"failure";
    dimensions[L"Hit.Label.2"] = std::to_wstring(resultCode);
    dimensions[L"Hit.Label.1"] = label;
    // Details carry failure texts and links (debug_info, uri) that can name a user's folder.
    dimensions[L"Hit.Label.3"] = Scrubbed(details);
    dimensions[L"Interactive"] = silent ? L"0" : L"1";
    dimensions[L"Hit.Label.6"] = silent ? L"silent" : L"manual_request";
    dimensions[L"Trigger"] = GetBoolSetting(settings_, "Installer.OfflineMode") ? L"offline" : L"web";
    dimensions[L"Hit.Label.5"] = GetInstallType(settings_);
    dimensions[L"Screen"] = screen;
    dimensions[L"hit_label_8"] = std::to_wstring(GetIntSetting(settings_, "Product.AffID"));
    dimensions[L"hit_label_9"] = GetStringSetting(settings_, "Product.ReleaseName");
    dimensions[L"hit_metric_0"] = Unsigned(static_cast<std::uint64_t>(elapsed.count()));

    return HandOver(MadeEvent{eventName, resultCode, label, details, dimensions});
}

bool InstallerTelemetry::HandOver(MadeEvent event) {
    {
        // The lock covers only the decision and the queuing. It is released before Send, so that a
        // direct send does not hold up other callers at this mutex.
        std::scoped_lock lock(startMutex_);
        if (starting_) {
            waiting_.push_back(std::move(event));
            return true;
        }
    }
    // A start that failed meanwhile takes nothing, as no start would.
    return started_ && Send(event);
}

bool InstallerTelemetry::Send(const MadeEvent& event) {
    bool sent = false;
    {
        std::scoped_lock lock(Mutex());
        // Works on a copy of the context: the event's own values win where names are equal, and
        // the shared context stays as it was.
        Context dimensions = GetContext();
        for (const auto& [name, value] : event.dimensions) dimensions[name] = value;
        if (Controller()) sent = SendEvent(dimensions);
    }
    if (sent) return true;
    CORE_LOG(4, L"Failed to send telemetry event: ID: %ls, result: %d, reason: %ls, details: %ls",
             event.eventName.c_str(), static_cast<int>(event.resultCode), event.label.c_str(), event.details.c_str());
    return false;
}

// True means that the event was given to the engine, not that it arrived anywhere. False comes
// from a missing identifier, a missing factory or a factory that creates no event.
bool InstallerTelemetry::SendEvent(const Context& dimensions) {
    const auto identifier = dimensions.find(kUniqueIdentifier);
    if (identifier == dimensions.end()) {
        CORE_LOG(4, L"Failed to send event. Error: missing unique ID");
        return false;
    }
    // Send already holds this mutex when it calls here, so it has to be one that the same thread
    // can lock again.
    std::scoped_lock lock(Mutex());
    const std::shared_ptr<InstallCore::AnalyticsEngineFactory>& factory = EngineFactory();
    std::unique_ptr<InstallCore::IAnalyticsEvent> event = factory ? factory->CreateEvent(identifier->second) : nullptr;
    if (!event) return false;
    const std::wstring guid = NewGuidText();
    InstallCore::JSONParser log;
    log.SetString(L"Hit.GUID", guid);
    event->SetDimension(L"Hit.GUID", guid);
    for (const auto& [name, value] : dimensions) {
        // The identifier is left out of the event's dimensions but kept in the log text, where it
        // shows which event was sent.
        if (name != kUniqueIdentifier) event->SetDimension(name, value);
        log.SetString(name, value);
    }
    event->Track();
    event.reset();
    CORE_LOG(6, L"Sending telemetry event: %ls", log.ToString().c_str());
    return true;
}

}  // namespace Installer
