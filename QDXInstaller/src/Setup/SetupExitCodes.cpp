/*
 * Turns the result of waiting for the installer into the setup program's own exit code, looking at
 * the wait status first and at the exit code only for a finished process.
 */
#include "QDXInstaller/src/Setup/SetupExitCodes.h"

#include "Integration/core_log.h"

namespace Installer::SetupExitCode {
namespace {

// This and the next value appear just in the log line; both cases return 103.
constexpr int kWaitTimeout = 258;
constexpr int kWaitFailedResult = -1;

}  // namespace

std::int32_t FromInstallerWait(const platform::ProcessWaitResult& wait) {
    if (wait.status != platform::ProcessWaitStatus::Finished) {
        CORE_LOG(4, L"Fail to wait for installer process. Error: %d",
                 wait.status == platform::ProcessWaitStatus::Timeout ? kWaitTimeout : kWaitFailedResult);
        return kWaitFailed;
    }
    const std::int32_t code = wait.exitCode;
    CORE_LOG(6, L"Installer exit code: %d", static_cast<int>(code));
    // Both bounds are inclusive: 10000 is passed on, 10001 becomes 102.
    if (code < kLowestPassedOn || code > kHighestPassedOn) {
        CORE_LOG(4, L"Invalid installer exit code received: %d", static_cast<int>(code));
        return kInstallerLaunchFailed;
    }
    return code;
}

}  // namespace Installer::SetupExitCode
