/*
 * Answers which session a process belongs to, for the current process only, by parsing the
 * platform's session text into a number and setting an error code when it cannot.
 */
#include "InstallCore/src/AppxInstaller/AppxInstallerExtAPIs.h"

#include "platform/core/LastError.h"
#include "platform/process/ProcessInfo.h"
#include "platform/runtime/RuntimeFolder.h"

#include <charconv>
#include <string>

namespace InstallCore {

bool AppxInstallerExtAPIs::ProcessIdToSessionId(std::uint32_t processId, std::uint32_t& sessionId) {
    if (processId != platform::CurrentProcessId()) {
        platform::SetLastError(87);  // ERROR_INVALID_PARAMETER
        return false;
    }
    const std::string session = platform::CurrentSessionId();
    std::uint32_t value = 0;
    const auto [rest, error] = std::from_chars(session.data(), session.data() + session.size(), value);
    // No digits, overflow or text left after the digits all fail, so "12a" is refused and
    // sessionId stays untouched.
    if (error != std::errc() || rest != session.data() + session.size()) {
        platform::SetLastError(87);
        return false;
    }
    sessionId = value;
    return true;
}

}  // namespace InstallCore
