/*
 * Starts the installer through platform::StartVerifiedProgramAt, which gets the folder descriptor,
 * the name and a callback that runs FileLocker::Check on the opened file. The step it reports as
 * failed then selects the log lines; the process object goes back to the caller as received.
 */
#include "QDXInstaller/src/Setup/InstallerLaunch.h"

#include "InstallCore/src/Utility/Security/FileLocker.h"
#include "Integration/core_log.h"
#include "platform/process/VerifiedLaunch.h"

namespace Installer {

platform::Process StartInstaller(int folderFd, const std::string& name, const std::wstring& path,
                                 const platform::ProcessOptions& launch) {
    platform::VerifiedLaunchOptions options;
    options.process = launch;
    platform::LaunchStep failedStep = platform::LaunchStep::None;
    std::error_code error;
    // The callback captures `path` by reference, for FileLocker::Check alone.
    platform::Process process = platform::StartVerifiedProgramAt(
        folderFd, name, name, options, [&](int file) { return InstallCore::FileLocker::Check(file, path); },
        failedStep, error);
    switch (failedStep) {
        case platform::LaunchStep::None:
            break;
        case platform::LaunchStep::Open:
            if (error == std::errc::no_such_file_or_directory) {
                CORE_LOG(4, L"Installer file missing: %ls", path.c_str());
                break;
            }
            // An open failure other than a missing file, such as denied access, logs this line
            // with the error number and then the "Invalid" line too.
            CORE_LOG(4, L"LockFile failed for: %ls. Error: %lu", path.c_str(), static_cast<unsigned long>(error.value()));
            [[fallthrough]];
        case platform::LaunchStep::Check:
            CORE_LOG(4, L"Invalid (unsigned) installer: %ls", path.c_str());
            break;
        default:
            CORE_LOG(4, L"Failed to launch command: \"%ls\". Error: %ld", path.c_str(), static_cast<long>(error.value()));
            break;
    }
    return process;
}

}  // namespace Installer
