#include "QDXInstaller/src/Installer/InstallerMain.h"

#include "InstallCore/src/DataModel/ResourceManager.h"
#include "InstallCore/src/DataModel/SettingManager.h"
#include "InstallCore/src/DataModel/SettingParser.h"
#include "InstallCore/src/UIProxy/HostUserSweep.h"
#include "InstallCore/src/UIProxy/PresenterProxy.h"
#include "InstallCore/src/Utility/FileSystem/FileSystemUtilities.h"
#include "InstallCore/src/Utility/Integration/EtwLogSession.h"
#include "InstallCore/src/Utility/Process/CurrentProcess.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Common/AnalyticsEngineRegistration.h"
#include "QDXInstaller/src/Common/InstallerTelemetry.h"
#include "QDXInstaller/src/Common/RoostClientInitializer.h"
#include "QDXInstaller/src/Flows/BaseFlow.h"
#include "QDXInstaller/src/Flows/ConsoleOutput.h"
#include "QDXInstaller/src/Flows/MessageBoxes.h"
#include "QDXInstaller/src/Flows/PreFlowChecks.h"
#include "QDXInstaller/src/Flows/ResourceLoading.h"
#include "QDXInstaller/src/Flows/ResultCodes.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"
#include "QDXInstaller/src/Flows/WebViewAppController.h"
#include "QDXInstaller/src/Installer/InstallerFolders.h"
#include "QDXInstaller/src/Installer/SecureDllSearch.h"
#include "QDXInstaller/src/Installer/SingleInstance.h"
#include "QDXInstaller/src/Installer/StartSilentFlow.h"
#include "QDXInstaller/src/Presenter/UIHostEntry.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/messagebox/MessageBox.h"
#include "platform/pendingdelete/PendingDelete.h"
#include "platform/process/SignalName.h"
#include "platform/process/TerminationSignals.h"
#include "platform/processlist/CurrentDirectory.h"
#include "platform/text/TextEncoding.h"
#include "platform/trace/DebugOutput.h"
#include "platform/trace/TraceProvider.h"
#include "platform/trace/TraceSession.h"

#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

// The entry runs its start-up steps in a fixed order; a failing step ends the run through the teardown steps
// that match how far it got. The run itself is the silent flow on the main thread, or the user interface in the UI
// host program, whose page drives the page-driven flow.
namespace Installer {
namespace {

// The common application-data folder; an empty path when it cannot be determined.
std::filesystem::path CommonAppDataFolder() {
    try {
        return platform::MachinePath(platform::MachinePlace::ProgramData);
    } catch (const std::exception&) {
        platform::OutputDebugStringW(L"Failed to get full path to ProgramData\n");
        return std::filesystem::path();
    }
}

// A link planted in place of the maker's folder under ProgramData is removed before anything else runs. Without
// a ProgramData folder there is nothing to check: "Corvane" alone would name a folder relative to wherever the
// process was started.
void RemoveLinkAtMakerFolder() {
    const std::filesystem::path programData = CommonAppDataFolder();
    if (programData.empty()) return;
    if (InstallCore::FileSystemUtilities::RemoveIfLink((programData / L"Corvane").wstring())) {
        platform::OutputDebugStringW(L"Symlink removed for Corvane root path\n");
    }
}

// Starts the log session, verbose when the machine asks for framework debug logging; true when it started.
bool StartLogSession() {
    const bool started = InstallCore::EtwLogSession::Start();
    if (started && InstallCore::EtwLogSession::IsDebugLoggingEnabled()) {
        InstallCore::EtwLogSession::EnableVerboseLogging();
    }
    return started;
}

// The programs that carry no log writer beside them (a setup that is one file) start the log session with the one
// the installer leaves in the system folder. Taken at start-up, while the writer beside this program is surely
// there: the run may clear its own folder.
void KeepLogWriterOnMachine() {
    std::string cause;
    if (const platform::DWORD error = platform::trace::KeepTraceWriterProgramOnMachine(cause)) {
        CORE_LOG(4, L"Couldn't keep the log session's writer on the machine. Error: %lu (%hs)",
                 static_cast<unsigned long>(error), cause.c_str());
    }
}

// Files an earlier run could not delete are removed first (the stand-in for delete-at-restart), then the
// folders earlier runs left behind: extraction folders, and the cache and working folders of killed runs; then what
// killed runs left of their UI hosts' transient users.
void CleanUpAfterEarlierRuns() {
    const platform::PendingDeleteReport pending = platform::ProcessPendingDeletes();
    if (!pending.listUsable) {
        CORE_LOG(4, L"Couldn't process the pending deletions. Error: %lu",
                 static_cast<unsigned long>(platform::Win32ErrorFromErrno(pending.error)));
    }
    for (const platform::PendingDeleteFailure& refused : pending.refused) {
        CORE_LOG(4, L"Pending deletion refused: %ls", refused.path.wstring().c_str());
    }
    CleanupPreviousInstallerFolders();
    CleanupAbandonedInstallerFolders();
    InstallCore::SweepEndedHostUsers();
}

// The settings model the entry owns from the settings load to the release of the models. The parser must
// outlive the manager.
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

// What the entry owns from the settings load to the teardown, released in the teardown's order: the telemetry
// (its destructor deletes the empty product keys), the settings-service client, the resource manager, then the
// setting manager with its parser.
struct Models {
    std::optional<SettingsModel> settingsModel;
    std::optional<InstallCore::ResourceManager> resources;
    std::optional<RoostClientInitializer> client;
    std::optional<InstallerTelemetry> telemetry;
};

void ReleaseModels(Models& models) {
    models.telemetry.reset();
    models.client.reset();
    models.resources.reset();
    models.settingsModel.reset();
}

// Teardown: the cache folder, then the working folder.
void RemoveInstallerFolders() {
    RemoveInstallerFolder(GetInstallerCacheFolder());
    RemoveInstallerFolder(GetInstallerWorkingFolder());
}

// Teardown: the single-instance mutex, when still held, is closed.
void ReleaseSingleInstanceMutex(std::optional<platform::NamedMutex>& mutex) {
    mutex.reset();
}

// Teardown, always last: the log session, when it started, is flushed; returns the exit code.
std::int32_t FlushLogSession(std::int32_t result, bool loggingStarted) {
    if (loggingStarted) InstallCore::EtwLogSession::Flush();
    return result;
}

// What the run of the flow leaves for the end of the run.
struct RunOutcome {
    std::int32_t presenterResult = 0;  // 0 when the user interface did not run or ended well
    bool backgroundInstall = false;    // the silent flow ran in place of a failed user interface
};

// "en-us", then the display culture when it is another one.
std::wstring LanguageList(const InstallCore::SettingManager& settings) {
    std::wstring languages = L"en-us";
    const std::wstring culture = GetStringSetting(settings, "Installer.DisplayCulture");
    if (!culture.empty() && culture != L"en-us") languages += L"|" + culture;
    return languages;
}

// No browser control could be shown: unless the page already began an installation, the user may have it run
// without a user interface.
void OfferBackgroundInstall(WebViewAppController& controller, InstallCore::SettingManager& settings,
                            InstallCore::ResourceManager& resources, InstallerTelemetry& telemetry,
                            RunOutcome& outcome) {
    telemetry.Checkpoint(outcome.presenterResult, L"webview_failure", 0, GetResultName(outcome.presenterResult));
    const BaseFlow* flow = controller.GetCurrentFlow();
    if (flow != nullptr && flow->GetInstallAttempts() > 0) return;
    const bool accepted = ShowMessageBox(settings, resources, L"background.install.confirmation",
                                         platform::MB_OKCANCEL) == platform::IDOK;
    telemetry.Checkpoint(0, L"webview_workaround", 0,
                         std::wstring(L"user_") + (accepted ? L"accepted" : L"declined") + L"_silent_install");
    if (!accepted) return;
    settings.SetBool("Installer.ExternalIncompatCheckDisabled", true);
    if (StartSilentFlow(controller, false)) outcome.backgroundInstall = true;
}

// Runs the silent flow, or the user interface, on the main thread. `result` becomes the run's own failure code
// when the silent flow cannot start.
RunOutcome RunFlow(WebViewAppController& controller, InstallCore::SettingManager& settings,
                   InstallCore::ResourceManager& resources, InstallerTelemetry& telemetry,
                   const wchar_t* commandLine, std::int32_t& result) {
    RunOutcome outcome;
    if (controller.IsSilentMode()) {
        if (!StartSilentFlow(controller, true)) result = kResultFlowUnavailable;
        return outcome;
    }
    if (!IsUIPresentationSupported()) {
        CORE_LOG(4, L"OS requirement failed: kernel version doesn't support UI presentation");
        outcome.presenterResult = kResultPresenterOsVersionNotMet;
        ShowFatalError(commandLine, L"precheck.error.min.os",
                       L"Update to Windows 10 with October 2018 update or later, then restart the installation.");
    } else {
        const std::wstring languages = LanguageList(settings);
        settings.SetBool("Installer.PotentialQdxOverinstall", PotentialQdxOverinstall());
        const bool newerBrowser = controller.IsWebView2Enabled();
        // The UI host runs as the user that holds the display; this returns once it has ended and the pipe is
        // closed.
        std::wstring cause;
        const std::int32_t hostExitCode = InstallCore::RunProxyPresenter(
            &controller, L"default.zeb|cv-inst-ui.zeb", languages, newerBrowser, &cause,
            {Presenter::kModernPresenterLibrary, Presenter::kFallbackPresenterLibrary});
        CORE_LOG(6, L"RunWebViewApp returned with result: %d", hostExitCode);
        // A host that was not started or that failed: the user learns why, not only the code, and does not take a
        // run that then ends as cancelled for a cancel of the user's own.
        if (!cause.empty()) {
            CORE_LOG(4, L"%ls", cause.c_str());
            ConsoleOutput::WriteLine(ConsoleOutput::Stream::Error, cause);
        }
        outcome.presenterResult = MapPresenterExitCode(hostExitCode);
        // A run told to stop offers nothing more: its browser may have been ended by the same Ctrl-C.
        const bool stopping = platform::CaughtTerminationSignal() != 0;
        if (!stopping && (outcome.presenterResult == kResultPresenterWebViewNotFound ||
                          outcome.presenterResult == kResultPresenterWebViewCreationFailed ||
                          outcome.presenterResult == kResultPresenterWebViewProcessTerminated)) {
            OfferBackgroundInstall(controller, settings, resources, telemetry, outcome);
        }
    }
    if (outcome.presenterResult != 0) CORE_LOG(4, L"Failed to run WebViewApp session");
    return outcome;
}

// The end of the run: waits for every pending event job, then decides the exit code.
std::int32_t EndRun(WebViewAppController& controller, InstallerTelemetry& telemetry, std::int32_t result,
                    const RunOutcome& outcome) {
    if (InstallCore::EventManager* events = controller.GetEventManager()) {
        CORE_LOG(6, L"Waiting for completion of pending events");
        while (events->HasPendingJobs()) events->RunPendingJobs();
        CORE_LOG(6, L"Event processing is completed");
    }
    if (result == 0) result = controller.GetAppError();
    std::wstring endText;
    if (outcome.backgroundInstall) endText += L"webview_workaround_activated;";
    if (outcome.presenterResult != 0) endText += L"webview_error_" + std::to_wstring(outcome.presenterResult) + L";";
    const BaseFlow* flow = controller.GetCurrentFlow();
    if (flow != nullptr && flow->GetInstallAttempts() > 0) {
        std::wstring discarded;
        for (const std::int32_t code : controller.GetDiscardedAppErrors()) {
            if (code == kResultPreinstallationOverinstalling) {
                endText += L"qdx_overinstall;";
            } else {
                discarded += GetResultName(code) + L",";
            }
        }
        if (!discarded.empty()) {
            discarded.pop_back();
            endText += L"discarded_errors: " + discarded;
        }
        telemetry.InstallationComplete(result, endText);
    } else {
        if (result == 0) {
            CORE_LOG(6, L"Installation was cancelled before any precheck is done");
            result = kResultCancelled;
        }
        telemetry.InstallationCancel(result, endText);
    }
    return result;
}

// After a background installation the user learns how it ended.
void ReportBackgroundInstall(const InstallCore::SettingManager& settings, const InstallCore::ResourceManager& resources,
                             std::int32_t result) {
    if (result == 0) {
        static_cast<void>(ShowMessageBox(settings, resources, L"background.install.success", 0));
    } else {
        static_cast<void>(ShowMessageBox(settings, resources, L"background.install.error", platform::MB_ICONERROR));
    }
}

}  // namespace

std::int32_t wWinMain(const wchar_t* commandLine) {
    const wchar_t* const commandLineText = commandLine != nullptr ? commandLine : L"";

    std::future<MutexNameCipher> mutexNameCipher = DeriveMutexNameCipherAhead();
    RemoveLinkAtMakerFolder();
    const bool loggingStarted = StartLogSession();
    KeepLogWriterOnMachine();
    CORE_LOG(6, L"Starting installer process with command line: %ls", commandLineText);
    if (!IsSecureDllLoadingEnabled()) {
        CORE_LOG(4, L"Failed to initialize secure DLL loading");
    }

    // One installer at a time. A runtime folder that cannot be trusted is no other installer: its own code.
    if (!CheckSingleInstanceFolder()) return FlushLogSession(kResultInstallerGeneralFailure, loggingStarted);
    MutexNameCipher cipher = mutexNameCipher.get();
    std::optional<platform::NamedMutex> mutex = AcquireSingleInstanceMutex(cipher);
    if (!mutex) {
        CORE_LOG(4, L"Couldn't run installer as there exists a running instance");
        ShowFatalError(commandLineText, L"execution.error.multiple.instances", L"The installer's already running.");
        return FlushLogSession(kResultInstallerAlreadyRunning, loggingStarted);
    }

    // The program's own folder becomes the current directory.
    const std::wstring processDirectory = get_process_directory();
    if (processDirectory.empty()) {
        CORE_LOG(4, L"Couldn't find process directory.");
        ReleaseSingleInstanceMutex(mutex);
        return FlushLogSession(kResultInternalError, loggingStarted);
    }
    std::error_code currentDirectoryError;
    if (!platform::SetCurrentDirectory(platform::WideToUtf8(processDirectory), currentDirectoryError)) {
        CORE_LOG(4, L"Failed to set current directory to \"%ls\"", processDirectory.c_str());
    }

    CleanUpAfterEarlierRuns();

    // The installer folders. The cache folder is made exclusively, under a fresh name, the first time its path is
    // asked for; the run goes on without a working folder.
    const std::wstring cacheFolder = GetInstallerCacheFolder();
    if (!CreateInstallerFolder(cacheFolder, true)) {
        CORE_LOG(4, L"Couldn't create installer cache directory.");
        RemoveInstallerFolders();
        ReleaseSingleInstanceMutex(mutex);
        return FlushLogSession(kResultInstallerCacheDirectoryCreationFailed, loggingStarted);
    }
    if (!CreateInstallerFolder(GetInstallerWorkingFolder(), false)) {
        CORE_LOG(4, L"Couldn't create installer working directory. Ignore and continue on");
    }

    // The settings model from the command line; a factory installation logs verbosely.
    Models models;
    models.settingsModel.emplace();
    InstallCore::SettingManager& settings = models.settingsModel->settings;
    SettingLoader::LoadSettingsFromCommandLine(commandLineText, settings);
    // Written after the command line: the page shows it to the user as the place of the log.
    if (loggingStarted) settings.SetString("Installer.LogFolder", InstallCore::EtwLogSession::LogFolder());
    if (GetBoolSetting(settings, "OEM.FactoryMode") && loggingStarted) {
        InstallCore::EtwLogSession::EnableVerboseLogging();
    }

    // The resource archives, the settings-service client and the telemetry, which reports the start with the
    // result so far.
    models.resources.emplace();
    std::int32_t result = LoadResources(*models.resources, settings) ? 0 : kResultInstallerResourceLoadingFailed;
    models.client.emplace();
    models.telemetry.emplace(settings);
    AnalyticsEngineRegistration::RegisterForProcess();
    static_cast<void>(models.telemetry->StartTelemetryInBackground(cacheFolder));
    models.telemetry->InstallationStart(result);
    if (result != 0) {
        CORE_LOG(4, L"Failed to start up. Error: %d", result);
        models.telemetry->InstallationCancel(result, L"");
        ReleaseModels(models);
        RemoveInstallerFolders();
        ReleaseSingleInstanceMutex(mutex);
        return FlushLogSession(result, loggingStarted);
    }

    // The application controller.
    auto controller = std::make_unique<WebViewAppController>(settings, *models.resources, *models.telemetry);
    if (!controller->Initialize()) {
        CORE_LOG(4, L"Failed to create app controller");
        models.telemetry->InstallationCancel(kResultInstallerControllerUnavailable, L"");
        controller.reset();
        ReleaseModels(models);
        RemoveInstallerFolders();
        ReleaseSingleInstanceMutex(mutex);
        return FlushLogSession(kResultInstallerControllerUnavailable, loggingStarted);
    }

    const RunOutcome outcome =
        RunFlow(*controller, settings, *models.resources, *models.telemetry, commandLineText, result);
    // The run is over: its last lines go to the log sessions it has. The kernel tears the session watch down
    // while the run winds up, instead of at exit, where it would hold up the end of the process.
    platform::trace::StopFollowingSessionChanges();
    result = EndRun(*controller, *models.telemetry, result, outcome);
    controller.reset();
    // A run told to stop ends, once wound up, with the code of a program the signal ended (main raises it again).
    if (const int signal = platform::CaughtTerminationSignal(); signal != 0) {
        CORE_LOG(4, L"The run was ended by %hs (its result was %d)", platform::SignalName(signal).c_str(), result);
        result = platform::TerminationExitCode(signal);
    }

    if (GetBoolSetting(settings, "OEM.FactoryMode") && !WriteOemInstallResult(result)) {
        CORE_LOG(6, L"Failed to write installation result to OEM registry: %d", result);
    }
    if (outcome.backgroundInstall) ReportBackgroundInstall(settings, *models.resources, result);
    ReleaseSingleInstanceMutex(mutex);
    CORE_LOG(6, L"Exit code: %d", result);
    ReleaseModels(models);
    RemoveInstallerFolders();
    return FlushLogSession(result, loggingStarted);
}

}  // namespace Installer
