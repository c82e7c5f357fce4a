#pragma once

#include <cstdint>

namespace InstallCore {

// The system calls of the app-package installer that tests replace.
class AppxInstallerExtAPIs {
public:
    virtual ~AppxInstallerExtAPIs() = default;
    // The session of a process: the audit login session, 0 for a process without one (services, boot scripts).
    // Only the current process can be asked.
    virtual bool ProcessIdToSessionId(std::uint32_t processId, std::uint32_t& sessionId);
};

}  // namespace InstallCore
