#include "QDXInstaller/src/Installer/InstallerMain.h"

#include "InstallCore/src/DataModel/ResourceManager.h"
#include "InstallCore/src/DataModel/SettingManager.h"
#include "InstallCore/src/DataModel/SettingParser.h"
#include "InstallCore/src/Utility/FileSystem/FileSystemUtilities.h"
#include "InstallCore/src/Utility/Integration/EtwLogSession.h"
#include "InstallCore/src/Utility/Process/CurrentProcess.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Flows/MessageBoxes.h"
#include "QDXInstaller/src/Flows/ResourceLoading.h"
#include "QDXInstaller/src/Flows/ResultCodes.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"
#include "QDXInstaller/src/Installer/InstallerFolders.h"
#include "QDXInstaller/src/Installer/SecureDllSearch.h"
#include "QDXInstaller/src/Installer/SingleInstance.h"
#include "platform/CurrentDirectory.h"
#include "platform/DebugOutput.h"
#include "platform/MachineLayout.h"
#include "platform/PendingDelete.h"
#include "platform/TextEncoding.h"

#include <exception>
#include <filesystem>
#include <optional>

// The steps are numbered as the start-up order has them. Steps whose operations are not part of the program yet
// say in one line what is wired in at that point; nothing stands in for them.
namespace Installer {
namespace {

// Step 1: the common application-data folder; an empty path when it cannot be determined.
std::filesystem::path CommonAppDataFolder() {
    try {
        return platform::MachinePath(platform::MachinePlace::ProgramData);
    } catch (const std::exception&) {
        platform::OutputDebugStringW(L"Failed to get full path to ProgramData\n");
        return std::filesystem::path();
    }
}

// The settings model the entry owns from step 12 to end step E1. The parser must outlive the manager.
struct SettingsModel {
    InstallCore::SettingParser parser;
    InstallCore::SettingManager settings{parser};

    SettingsModel() {
        static_cast<void>(parser.Initialize());
        static_cast<void>(settings.Initialize());
    }
    ~SettingsModel() {
        settings.Uninitialize();
        parser.Uninitialize();
    }
    SettingsModel(const SettingsModel&) = delete;
    SettingsModel& operator=(const SettingsModel&) = delete;
};

// End step E1: the telemetry (its destructor deletes the empty product keys) and the settings-service client are
// destroyed here, in that order, once they exist; then the resource manager, then the setting manager with its
// parser.
void EndStepE1(std::optional<SettingsModel>& settingsModel, std::optional<InstallCore::ResourceManager>& resources) {
    resources.reset();
    settingsModel.reset();
}

// End step E2: the cache folder, then the working folder.
void EndStepE2() {
    RemoveInstallerFolder(GetInstallerCacheFolder());
    RemoveInstallerFolder(GetInstallerWorkingFolder());
}

// End step E3: the single-instance mutex, when still held, is closed.
void EndStepE3(std::optional<platform::NamedMutex>& mutex) {
    mutex.reset();
}

// End step E4: the log session, when it started, is flushed.
std::int32_t EndStepE4(std::int32_t result, bool loggingStarted) {
    if (loggingStarted) InstallCore::EtwLogSession::Flush();
    return result;
}

}  // namespace

std::int32_t wWinMain(const wchar_t* commandLine) {
    const wchar_t* const commandLineText = commandLine != nullptr ? commandLine : L"";

    // Steps 1 and 2: a link planted in place of the maker's folder under ProgramData is removed before anything
    // else runs. Without a ProgramData folder there is nothing to check: "Corvane" alone would name a folder
    // relative to wherever the process was started.
    const std::filesystem::path programData = CommonAppDataFolder();
    const std::filesystem::path makerFolder = programData.empty() ? programData : programData / L"Corvane";
    if (!makerFolder.empty() && InstallCore::FileSystemUtilities::RemoveIfLink(makerFolder.wstring())) {
        platform::OutputDebugStringW(L"Symlink removed for Corvane root path\n");
    }

    // Step 3: the log session, verbose when the machine asks for framework debug logging.
    const bool loggingStarted = InstallCore::EtwLogSession::Start();
    if (loggingStarted && InstallCore::EtwLogSession::IsDebugLoggingEnabled()) {
        InstallCore::EtwLogSession::EnableVerboseLogging();
    }

    // Step 4.
    CORE_LOG(6, L"Starting installer process with command line: %ls", commandLineText);

    // Step 5.
    if (!IsSecureDllLoadingEnabled()) {
        CORE_LOG(4, L"Failed to initialize secure DLL loading");
    }

    // Step 6.
    std::optional<platform::NamedMutex> mutex = AcquireSingleInstanceMutex();
    if (!mutex) {
        CORE_LOG(4, L"Couldn't run installer as there exists a running instance");
        ShowFatalError(commandLineText, L"execution.error.multiple.instances", L"The installer's already running.");
        return EndStepE4(kResultInstallerAlreadyRunning, loggingStarted);
    }

    // Step 7.
    const std::wstring processDirectory = get_process_directory();
    if (processDirectory.empty()) {
        CORE_LOG(4, L"Couldn't find process directory.");
        EndStepE3(mutex);
        return EndStepE4(kResultInternalError, loggingStarted);
    }

    // Step 8.
    std::error_code currentDirectoryError;
    if (!platform::SetCurrentDirectory(platform::WideToUtf8(processDirectory), currentDirectoryError)) {
        CORE_LOG(4, L"Failed to set current directory to \"%ls\"", processDirectory.c_str());
    }

    // Step 9. Files an earlier run could not delete are removed first (the stand-in for delete-at-restart).
    const platform::PendingDeleteReport pending = platform::ProcessPendingDeletes();
    if (!pending.listUsable) {
        CORE_LOG(4, L"Couldn't process the pending deletions. Error: %d", pending.error);
    }
    for (const platform::PendingDeleteFailure& refused : pending.refused) {
        CORE_LOG(4, L"Pending deletion refused: %ls", refused.path.wstring().c_str());
    }
    CleanupPreviousInstallerFolders();

    // Step 10. The folder is made exclusively, under a fresh name, the first time its path is asked for.
    const std::wstring cacheFolder = GetInstallerCacheFolder();
    if (!CreateInstallerFolder(cacheFolder, true)) {
        CORE_LOG(4, L"Couldn't create installer cache directory.");
        EndStepE2();
        EndStepE3(mutex);
        return EndStepE4(kResultInstallerCacheDirectoryCreationFailed, loggingStarted);
    }

    // Step 11.
    if (!CreateInstallerFolder(GetInstallerWorkingFolder(), false)) {
        CORE_LOG(4, L"Couldn't create installer workgin directory. Ignore and continue on");
    }

    // Step 12.
    std::optional<SettingsModel> settingsModel;
    settingsModel.emplace();
    SettingLoader::LoadSettingsFromCommandLine(commandLineText, settingsModel->settings);

    // Step 13.
    if (GetBoolSetting(settingsModel->settings, "OEM.FactoryMode") && loggingStarted) {
        InstallCore::EtwLogSession::EnableVerboseLogging();
    }

    // Step 14.
    std::optional<InstallCore::ResourceManager> resources;
    resources.emplace();
    std::int32_t result =
        LoadResources(*resources, settingsModel->settings) ? 0 : kResultInstallerResourceLoadingFailed;

    // Step 15: the Installer::RoostClientInitializer is constructed here.
    // Step 16: the telemetry is constructed and started (StartTelemetry with the cache folder) here.
    // Step 17: InstallationStart with the result is sent here.
    // Step 18. InstallationCancel with the result and an empty text is sent here once telemetry is wired.
    if (result != 0) {
        CORE_LOG(4, L"Failed to start up. Error: %d", result);
        EndStepE1(settingsModel, resources);
        EndStepE2();
        EndStepE3(mutex);
        return EndStepE4(result, loggingStarted);
    }

    // Step 19: the application controller (Installer::WebViewAppController) is not part of the program yet, so
    // it cannot be created: the start-up ends as it does when the controller fails. InstallationCancel with 303
    // and an empty text is sent here once telemetry is wired.
    CORE_LOG(4, L"Failed to create app controller");
    EndStepE1(settingsModel, resources);
    EndStepE2();
    EndStepE3(mutex);
    return EndStepE4(kResultInstallerControllerUnavailable, loggingStarted);

    // Steps 20 to 37 (the silent flow through StartSilentFlow or the user interface, the drain of pending
    // events, the exit code from the controller, the end telemetry, WriteOemInstallResult for factory
    // installations, "Exit code: %d") follow a successful step 19.
}

}  // namespace Installer
