#pragma once

#include "platform/core/Win32Error.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// The service manager: services are systemd units, reached through `systemctl` (an argument vector, never a
// shell). Unit states map onto the service states: inactive and failed are stopped, activating is start pending,
// active and reloading are running, deactivating is stop pending. Results are Win32 codes.
namespace platform {

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;

inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_EXCEPTION_IN_SERVICE = 1064;
// The service manager cannot be reached (no systemd, no bus): what opening the manager answers then.
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

inline constexpr const char* kDefaultSystemctlPath = "/usr/bin/systemctl";

class ServiceControl {
public:
    // How long one systemctl call may take before it counts as a manager that does not answer.
    static constexpr std::chrono::seconds kCallTimeout{30};

    // `systemctl`: an absolute path; the file must belong to root (or to this process's user) and be writable by
    // nobody else, and it is run from the descriptor that passed this check.
    explicit ServiceControl(std::filesystem::path systemctl,
                            std::chrono::milliseconds callTimeout = kCallTimeout)
        : systemctl_(std::move(systemctl)), callTimeout_(callTimeout) {}

    // The unit's service state; ERROR_SERVICE_DOES_NOT_EXIST for a unit that is not loaded, ERROR_INVALID_NAME for
    // a name that is no unit name, RPC_S_SERVER_UNAVAILABLE when the manager does not answer.
    DWORD QueryState(const std::string& unit, DWORD& state) const;
    // Ask for a start or a stop and return as soon as the manager took the request (no waiting for the state).
    DWORD Start(const std::string& unit) const;
    DWORD Stop(const std::string& unit) const;

    // Whether `unit` is a name systemctl takes as one unit and never as an option.
    static bool IsUnitName(const std::string& unit);

private:
    struct Answer {
        DWORD error = ERROR_SUCCESS;  // the call itself failed (RPC_S_SERVER_UNAVAILABLE)
        int exitCode = 0;
        std::string output;
    };
    Answer Call(const std::vector<std::string>& arguments) const;

    std::filesystem::path systemctl_;
    std::chrono::milliseconds callTimeout_;
};

}  // namespace platform
