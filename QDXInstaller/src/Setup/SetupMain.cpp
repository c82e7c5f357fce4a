#include "QDXInstaller/src/Setup/SetupMain.h"

#include "InstallCore/src/Utility/FileSystem/FileSystemUtilities.h"
#include "InstallCore/src/Utility/Integration/EtwLogSession.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Setup/AutoDirectoryCleanup.h"
#include "QDXInstaller/src/Setup/EmbeddedFileExtractor.h"
#include "QDXInstaller/src/Setup/InstallerLaunch.h"
#include "QDXInstaller/src/Setup/ProductDataFiles.h"
#include "QDXInstaller/src/Setup/ProvisionTokenExtractor.h"
#include "QDXInstaller/src/Setup/SetupExitCodes.h"
#include "QDXInstaller/src/Setup/SetupOptions.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/Process.h"
#include "platform/text/TextEncoding.h"
#include "platform/trace/DebugOutput.h"
#include "platform/trace/TraceProvider.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>

namespace Installer {
namespace {

constexpr const wchar_t* kFolderPrefix = L"QDXInstallerTemp";
constexpr const wchar_t* kPayloadName = L"QDXInstaller.CAB";
constexpr const char* kInstallerName = "install";
// The payload entry that names the programs among its files.
constexpr const char* kProgramListName = "programs.list";

std::wstring ProgramDataFolder() {
    try {
        return platform::MachinePath(platform::MachinePlace::ProgramData).wstring();
    } catch (const std::exception&) {
        platform::OutputDebugStringW(L"Failed to get full path to ProgramData\n");
        return {};
    }
}

void RemoveLinkAtMakerFolder(const std::wstring& programData) {
    if (programData.empty()) return;
    if (InstallCore::FileSystemUtilities::RemoveIfLink(programData + L"/Corvane")) {
        platform::OutputDebugStringW(L"Symlink removed for Corvane root path\n");
    }
}

struct Token {
    const wchar_t* name;
    std::function<const std::wstring&(const ProvisionTokenExtractor&)> value;
};

}  // namespace

std::int32_t SetupMain(const SetupInvocation& invocation) {
    const std::wstring programData = ProgramDataFolder();
    RemoveLinkAtMakerFolder(programData);
    EmbeddedFileExtractor extractor({{kPayloadName, kPayloadName}}, programData, kFolderPrefix);
    extractor.SetProgramListName(kProgramListName);
    // Joins the log session without rolling it over: the installer it starts begins the run's new log file. The
    // session outlives this process; it is never stopped or flushed here.
    const InstallCore::EtwLogSession logSession;

    const SetupOptions options(invocation.arguments);
    if (options.migration &&
        !ProductDataFiles::MigrationDataFileExists(ProductDataFiles::GetMigrationDataFile(invocation.ownFolder))) {
        CORE_LOG(4, L"Failed to find data migration file");
        return SetupExitCode::kMigrationDataMissing;
    }

    try {
        if (!extractor.ExtractResources(L"")) return SetupExitCode::kExtractionFailed;
    } catch (const std::exception& e) {
        CORE_LOG(4, L"Exception caught while extracting embedded resources: %hs", e.what());
        return SetupExitCode::kExtractionFailed;
    }
    const std::wstring& destination = extractor.Destination();
    CORE_LOG(6, L"Installer contents are extracted into: %ls", destination.c_str());
    // Removes the folder on each return until the installer has started from it.
    InstallCore::AutoDirectoryCleanup cleanup(destination);

    if (options.migration &&
        !ProductDataFiles::CopyMigrationDataFile(invocation.ownFolder, extractor.DestinationFd(), destination)) {
        CORE_LOG(4, L"Failed to copy migration data file to extraction folder");
        return SetupExitCode::kMigrationDataNotCopied;
    }

    const std::wstring installerPath = destination + L"/" + platform::Utf8ToWide(kInstallerName);

    // Each argument stays one argument: nothing is joined into a text and split again.
    platform::ProcessOptions launch;
    for (const std::wstring& argument : invocation.arguments) launch.arguments.push_back(platform::WideToUtf8(argument));
    if (invocation.ownFileName.empty()) {
        CORE_LOG(4, L"Failed to get the process file name: the launch tokens cannot be read");
        return SetupExitCode::kInstallerLaunchFailed;
    }
    const ProvisionTokenExtractor tokens(invocation.ownFileName);
    const Token tokenTable[] = {
        {L"affid", [](const ProvisionTokenExtractor& t) -> const std::wstring& { return t.affid; }},
        {L"culture", [](const ProvisionTokenExtractor& t) -> const std::wstring& { return t.culture; }},
    };
    for (const Token& token : tokenTable) {
        const std::wstring& value = token.value(tokens);
        if (value.empty()) continue;
        CORE_LOG(6, L"%ls specified: %ls", token.name, value.c_str());
        launch.arguments.push_back(platform::WideToUtf8(L"/" + std::wstring(token.name) + L"=" + value));
    }

    platform::Process process = StartInstaller(extractor.DestinationFd(), kInstallerName, installerPath, launch);
    if (!process.IsValid()) return SetupExitCode::kInstallerLaunchFailed;
    cleanup.armed = false;
    // The installer runs: the kernel tears the session watch down while it works, instead of at this program's exit.
    platform::trace::StopFollowingSessionChanges();
    if (!options.wait) return SetupExitCode::kStartedWithoutWait;

    const std::chrono::milliseconds timeout =
        options.waitTimeout == 0 ? platform::Process::kInfinite : std::chrono::milliseconds(options.waitTimeout);
    const platform::ProcessWaitResult wait = process.Wait(timeout);
    // The lines that follow belong to the installer's run: they go to the session it started, when none ran here.
    platform::trace::CatchUpWithSessionChanges();
    const std::int32_t result = SetupExitCode::FromInstallerWait(wait);
    // A wait that did not see the installer end leaves the folder to the installer still running from it.
    if (wait.status == platform::ProcessWaitStatus::Finished) cleanup.armed = true;
    return result;
}

}  // namespace Installer
