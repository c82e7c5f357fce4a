#include "QDXInstaller/src/Installer/InstallerMain.h"

#include "InstallCore/src/DataModel/ResourceManager.h"
#include "InstallCore/src/DataModel/SettingManager.h"
#include "InstallCore/src/DataModel/SettingParser.h"
#include "InstallCore/src/Utility/FileSystem/FileSystemUtilities.h"
#include "InstallCore/src/Utility/Process/CurrentProcess.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Flows/ResourceLoading.h"
#include "QDXInstaller/src/Flows/ResultCodes.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"
#include "QDXInstaller/src/Installer/SecureDllSearch.h"
#include "platform/CurrentDirectory.h"
#include "platform/DebugOutput.h"
#include "platform/MachineLayout.h"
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

// End steps E1 to E4 of a start-up that stopped early or of the normal end; returns the exit code.
std::int32_t RunEndSteps(std::int32_t result, std::optional<SettingsModel>& settingsModel,
                         std::optional<InstallCore::ResourceManager>& resources) {
    // E1: the telemetry (its destructor deletes the empty product keys) and the settings-service client are
    //     destroyed here, in that order; then the resource manager, then the setting manager with its parser.
    resources.reset();
    settingsModel.reset();
    // E2: RemoveInstallerFolder of the cache folder, then of the working folder, is wired here.
    // E3: the single-instance mutex, when still held, is closed here.
    // E4: the log session, when it started, is flushed here (InstallCore::EtwLogSession::Flush).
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

    // Step 3: InstallCore::EtwLogSession::Start, and the verbose switch when IsDebugLoggingEnabled, are wired here.
    const bool loggingStarted = false;

    // Step 4.
    CORE_LOG(6, L"Starting installer process with command line: %ls", commandLineText);

    // Step 5.
    if (!IsSecureDllLoadingEnabled()) {
        CORE_LOG(4, L"Failed to initialize secure DLL loading");
    }

    // Step 6: AcquireSingleInstanceMutex is wired here (301 "Couldn't run installer as there exists a running
    //         instance", end step E4 only).
    // Step 7.
    const std::wstring processDirectory = get_process_directory();
    if (processDirectory.empty()) {
        CORE_LOG(4, L"Couldn't find process directory.");
        // E3 (the mutex, once wired) and E4 follow here.
        return kResultInternalError;
    }

    // Step 8.
    std::error_code currentDirectoryError;
    if (!platform::SetCurrentDirectory(platform::WideToUtf8(processDirectory), currentDirectoryError)) {
        CORE_LOG(4, L"Failed to set current directory to \"%ls\"", processDirectory.c_str());
    }

    // Step 9: CleanupPreviousInstallerFolders is wired here.
    // Step 10: the cache folder (GetInstallerCacheFolder, CreateInstallerFolder) is created here (304, E2 to E4).
    // Step 11: the working folder (GetInstallerWorkingFolder, CreateInstallerFolder) is created here.
    // Step 12.
    std::optional<SettingsModel> settingsModel;
    settingsModel.emplace();
    SettingLoader::LoadSettingsFromCommandLine(commandLineText, settingsModel->settings);

    // Step 13.
    if (GetBoolSetting(settingsModel->settings, "OEM.FactoryMode") && loggingStarted) {
        CORE_LOG(6, L"Enable ETW verbose logging");
        log_enable_verbose();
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
        return RunEndSteps(result, settingsModel, resources);
    }

    // Step 19: the application controller (Installer::WebViewAppController) is not part of the program yet, so
    // it cannot be created: the start-up ends as it does when the controller fails. InstallationCancel with 303
    // and an empty text is sent here once telemetry is wired.
    CORE_LOG(4, L"Failed to create app controller");
    return RunEndSteps(kResultInstallerControllerUnavailable, settingsModel, resources);

    // Steps 20 to 37 (the silent flow through StartSilentFlow or the user interface, the drain of pending
    // events, the exit code from the controller, the end telemetry, WriteOemInstallResult for factory
    // installations, "Exit code: %d") follow a successful step 19.
}

}  // namespace Installer
