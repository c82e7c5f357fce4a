/*
 * Removes an older product in one pass: RunZrtUninstall stores the path and version, claims the
 * uninstall, waits a bounded time for a running update, remaps the shortcuts, then starts the
 * product's own uninstaller and waits for it. The steps share state through the members, so the
 * order matters: version_ and uninstallerPath_ are filled before the steps that report or launch.
 * The registry value goes to 1 with the claim and back to 0 when the uninstaller cannot be
 * started. Outcomes go to the event manager and the log, as RunZrtUninstall returns nothing.
 */
#include "QDXInstaller/src/Flows/ZrtUninstaller.h"

#include "InstallCore/src/Utility/Registry/CRegKey.h"
#include "InstallCore/src/Utility/Security/FileValidator.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Flows/DataPath.h"
#include "QDXInstaller/src/Flows/ZrtShortcutRemapper.h"
#include "platform/process/VerifiedLaunch.h"
#include "platform/text/TextEncoding.h"

#include <exception>
#include <filesystem>
#include <thread>

namespace Installer {
namespace {

constexpr const char* kLaunched = "UninstallZRT.Launched";
constexpr const char* kFailed = "UninstallZRT.Failed";

}  // namespace

ZrtUninstaller::ZrtUninstaller(InstallCore::EventManager& events, InstallCore::SettingManager& settings)
    : events_(events), settings_(settings), waits_(ZrtMigrationSettings::Read()),
      pause_([](std::uint32_t, std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }) {}

ZrtUninstaller::~ZrtUninstaller() = default;

// Joins word and version as they are, so each word brings its own trailing underscore: "start_"
// with version "7.1" is sent as "start_7.1". version_ must be set before the first call.
void ZrtUninstaller::Report(const char* event, const wchar_t* word) {
    events_.Trigger(event, std::wstring(word) + version_);
}

void ZrtUninstaller::RunZrtUninstall(const std::wstring& uninstallerPath, const std::wstring& version) {
    // With an empty path the run ends before the registry value is set or the event is made.
    if (uninstallerPath.empty()) return;
    uninstallerPath_ = uninstallerPath;
    version_ = version;
    if (!MarkUninstallStarted()) return;
    WaitForZrtUpdate();
    // Remapping may throw; caught here, a failure costs the shortcuts and the uninstaller is still
    // started.
    try {
        RemapZrtShortcuts();
    } catch (const std::exception& error) {
        CORE_LOG(6, L"Failed to remap ZRT pinned shortcuts. Error: %hs", error.what());
    }
    LaunchZrtUninstaller();
}

void ZrtUninstaller::SetUninstallInProgress(platform::DWORD value) {
    InstallCore::CRegKey key;
    // The key is opened in the 64-bit registry view and not created: without it the value is
    // skipped and the uninstall goes on.
    if (key.Open(platform::HKEY_LOCAL_MACHINE, kStateKey, platform::KEY_WRITE | platform::KEY_WOW64_64KEY) !=
        platform::ERROR_SUCCESS) {
        CORE_LOG(4, L"Couldn't open HVC registry key");
        return;
    }
    key.SetDWORDValue(kStateValue, value);
    key.Close();
}

bool ZrtUninstaller::MarkUninstallStarted() {
    SetUninstallInProgress(1);
    platform::NamedEvent event = platform::NamedEvent::Create(kUninstallEvent, false, false);
    if (!event) {
        CORE_LOG(6, L"Failed to create ZRT uninstall event. Error: %ld", static_cast<long>(event.Status()));
        // Without the event only the guard against a second installer is missing, so the uninstall
        // goes on.
        return true;
    }
    // The event belongs to another run. The registry value stays at 1, since that run's uninstall
    // is still marked as going on.
    if (event.AlreadyExisted()) {
        CORE_LOG(6, L"ZRT uninstall already in progress. Error: %ld", static_cast<long>(event.Status()));
        event.Close();
        Report(kFailed, L"uninstall_in_progress_");
        return false;
    }
    // Kept in the member so that the event outlives this method and later installers find it.
    uninstallEvent_ = std::move(event);
    return true;
}

bool ZrtUninstaller::WaitForZrtUpdate() {
    const std::uint32_t pauseSeconds = waits_.updateLookIntervalMs / 1000;
    // The event's existence is the signal, not its state. With 3 looks 1000 ms apart and an update
    // that keeps running, attempts 0, 1 and 2 each pause, so the timeout is reported after about 3
    // seconds; with 0 looks it is reported at once.
    for (std::uint32_t attempt = 0; attempt < waits_.updateLooks; ++attempt) {
        platform::NamedEvent update = platform::NamedEvent::Open(kUpdateEvent);
        if (!update) {
            CORE_LOG(6, L"Update is not running");
            return true;
        }
        // Closed before the pause, so this process does not hold the update's event while it
        // waits.
        update.Close();
        if (attempt == 0) Report(kLaunched, L"wait_for_update_");
        CORE_LOG(6, L"Update is in progress. Wait for %lus. Attempt #%lu", static_cast<unsigned long>(pauseSeconds),
                 static_cast<unsigned long>(attempt));
        pause_(attempt, std::chrono::milliseconds(waits_.updateLookIntervalMs));
    }
    CORE_LOG(6, L"Wait for ZRT update timeout");
    Report(kFailed, L"wait_for_update_timeout_");
    return false;
}

void ZrtUninstaller::LaunchZrtUninstaller() {
    const std::wstring commandLine = L"\"" + uninstallerPath_ + L"\" " + kUninstallSwitch;
    // Opened once: the descriptor that passed the signature check is the one that is executed.
    bool refused = false;
    const std::wstring path = uninstallerPath_;
    const platform::ProgramCheck check = [&refused, &path](int programFd) {
        refused = !InstallCore::FileValidator::Validate(programFd, path);
        return !refused;
    };
    platform::VerifiedLaunchOptions options;
    options.process.arguments = {platform::WideToUtf8(kUninstallSwitch)};
    platform::LaunchStep failedStep = platform::LaunchStep::None;
    std::error_code error;
    CORE_LOG(6, L"Run ZRT uninstall command: %ls", commandLine.c_str());
    // The path comes from the registry, where '\\' may stand for the separator.
    uninstaller_ = platform::StartVerifiedProgram(PathFromData(uninstallerPath_), options, check, failedStep, error);
    // A file that cannot be opened and one that fails the check share this report; a failure in a
    // later launch step falls to the IsValid test below.
    if (failedStep == platform::LaunchStep::Open || failedStep == platform::LaunchStep::Check) {
        // A missing, foreign or unsigned file: the older product is not being removed after all.
        CORE_LOG(4, L"Digital signature validation failed for: %ls", uninstallerPath_.c_str());
        SetUninstallInProgress(0);
        Report(kFailed, L"validation_failed_");
        return;
    }
    if (!uninstaller_.IsValid()) {
        CORE_LOG(4, L"Failed to create process: \"%ls\". Error: %ld", commandLine.c_str(),
                 static_cast<long>(error.value()));
        SetUninstallInProgress(0);
        Report(kFailed, L"create_process_failed_");
        return;
    }
    Report(kLaunched, L"start_");
    WaitForZrtUninstaller();
}

void ZrtUninstaller::WaitForZrtUninstaller() {
    if (!uninstaller_.IsValid()) return;
    CORE_LOG(6, L"Waiting for ZRT uninstall...");
    const platform::ProcessWaitResult waited =
        uninstaller_.Wait(std::chrono::milliseconds(waits_.uninstallerWaitMs));
    // The exit code is not read: ending in time counts as "exit_", and every other wait status is
    // reported as "timeout_".
    if (waited.status == platform::ProcessWaitStatus::Finished) {
        CORE_LOG(6, L"Zrt uninstall exited");
        Report(kLaunched, L"exit_");
    } else {
        CORE_LOG(4, L"Wait for ZRT uninstall failed: %d", static_cast<int>(waited.status));
        Report(kLaunched, L"timeout_");
    }
    uninstaller_ = platform::Process();
}

void ZrtUninstaller::RemapZrtShortcuts() {
    ZrtShortcutRemapper(settings_).Run();
}

}  // namespace Installer
