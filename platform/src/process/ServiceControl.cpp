/*
 * Queries, starts and stops systemd units by running systemctl, and translates its answers into
 * Windows error and service state codes. The public operations check the unit name first, then
 * Call runs one systemctl with its stdout captured, all under callTimeout_. Call's error says only
 * whether systemctl ran to its end in time; judging its exit code and output is left to the
 * callers.
 */
#include "platform/process/ServiceControl.h"

#include "platform/core/UniqueFd.h"
#include "platform/process/VerifiedLaunch.h"

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// systemctl's exit status for a unit that is not loaded ("program is not installed").
constexpr int kExitUnitNotLoaded = 5;
constexpr std::size_t kMaxOutput = 64 * 1024;

// The program runs as root on behalf of scripts: only a file that no one else could have changed.
bool IsTrustedProgram(int fd) {
    struct stat facts {};
    if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) return false;
    // An owner can give itself write access at any time, so only root or the effective user will
    // do. Mode 0755 then passes the next check and 0775 fails it.
    if (facts.st_uid != 0 && facts.st_uid != ::geteuid()) return false;
    return (facts.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Matches the name with its "=" at the start of a line: from "LoadState=loaded" the name LoadState
// gives "loaded". A property that is absent gives an empty string.
std::string PropertyOf(const std::string& output, const std::string& name) {
    const std::string key = name + "=";
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        if (output.compare(at, key.size(), key) == 0) return output.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return {};
}

}  // namespace

bool ServiceControl::IsUnitName(const std::string& unit) {
    // A leading dash could be read as an option; the callers also put "--" before the unit.
    if (unit.empty() || unit.size() > 255 || unit.front() == '-') return false;
    for (const char c : unit) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // Slashes, spaces and the wildcards that systemctl would expand to several units are
        // refused; the backslash stays because systemd's own name escaping uses it.
        if (!plain && c != ':' && c != '_' && c != '.' && c != '\\' && c != '@' && c != '-') return false;
    }
    return true;
}

ServiceControl::Answer ServiceControl::Call(const std::vector<std::string>& arguments) const {
    Answer answer;
    // Set up front, so every early return below reports the service manager as unavailable.
    answer.error = RPC_S_SERVER_UNAVAILABLE;
    if (!systemctl_.is_absolute()) return answer;
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return answer;
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);

    VerifiedLaunchOptions options;
    options.process.arguments = arguments;
    options.process.stdoutFd = writer.Get();
    options.process.exitCodeChannel = false;
    options.followLinks = true;  // the distribution's path may be a link into /usr; the file itself is checked
    LaunchStep failedStep = LaunchStep::None;
    std::error_code error;
    Process process = StartVerifiedProgram(systemctl_, options, &IsTrustedProgram, failedStep, error);
    // Our copy of the write end must go, or the read below would never see the end of the output.
    writer.Reset();
    if (!process.IsValid()) return answer;

    // The output is read under the same deadline as the wait: a systemctl that hangs with its output open (or
    // leaves it to a child of its own) must not hold the caller beyond the time-out.
    const auto deadline = std::chrono::steady_clock::now() + callTimeout_;
    bool ended = false;
    char buffer[4096];
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{reader.Get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        const ssize_t count = ::read(reader.Get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) ended = true;
        // Past the cap the bytes are read and dropped: if reading stopped, systemctl could block
        // on a full pipe until the time-out.
        if (count > 0 && answer.output.size() < kMaxOutput) answer.output.append(buffer, static_cast<std::size_t>(count));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // After the end of the output systemctl gets what is left of the time to exit; a negative rest
    // becomes 0, a single check.
    const ProcessWaitResult result = process.Wait(ended ? std::max(left, std::chrono::milliseconds(0)) : std::chrono::milliseconds(0));
    // Output still open at the deadline may be incomplete, so it counts as a failure even if
    // systemctl itself has ended. After the kill, the destructor of `process` sees to collecting
    // it.
    if (!ended || result.status != ProcessWaitStatus::Finished) {
        process.Terminate();
        return answer;
    }
    answer.error = ERROR_SUCCESS;
    answer.exitCode = result.exitCode;
    return answer;
}

DWORD ServiceControl::QueryState(const std::string& unit, DWORD& state) const {
    state = 0;
    if (!IsUnitName(unit)) return ERROR_INVALID_NAME;
    const Answer answer = Call({"show", "--property=LoadState", "--property=ActiveState", "--", unit});
    if (answer.error != ERROR_SUCCESS) return answer.error;
    if (answer.exitCode != 0) return RPC_S_SERVER_UNAVAILABLE;
    // systemctl show exits with 0 even for an unknown unit, so LoadState decides. A masked unit is
    // reported as not existing too.
    if (PropertyOf(answer.output, "LoadState") != "loaded") return ERROR_SERVICE_DOES_NOT_EXIST;
    const std::string active = PropertyOf(answer.output, "ActiveState");
    if (active == "active" || active == "reloading") {
        state = SERVICE_RUNNING;
    } else if (active == "activating") {
        state = SERVICE_START_PENDING;
    } else if (active == "deactivating") {
        state = SERVICE_STOP_PENDING;
    } else {
        // Takes in "inactive" and "failed" as well as a missing property.
        state = SERVICE_STOPPED;
    }
    return ERROR_SUCCESS;
}

DWORD ServiceControl::Start(const std::string& unit) const {
    if (!IsUnitName(unit)) return ERROR_INVALID_NAME;
    // With --no-block success means only that the job was queued; QueryState tells whether the
    // unit came up.
    const Answer answer = Call({"start", "--no-block", "--", unit});
    if (answer.error != ERROR_SUCCESS) return answer.error;
    if (answer.exitCode == 0) return ERROR_SUCCESS;
    return answer.exitCode == kExitUnitNotLoaded ? ERROR_SERVICE_DOES_NOT_EXIST : ERROR_EXCEPTION_IN_SERVICE;
}

DWORD ServiceControl::Stop(const std::string& unit) const {
    if (!IsUnitName(unit)) return ERROR_INVALID_NAME;
    // Queued in the same way, so the unit may still be running when this returns.
    const Answer answer = Call({"stop", "--no-block", "--", unit});
    if (answer.error != ERROR_SUCCESS) return answer.error;
    if (answer.exitCode == 0) return ERROR_SUCCESS;
    return answer.exitCode == kExitUnitNotLoaded ? ERROR_SERVICE_DOES_NOT_EXIST : ERROR_EXCEPTION_IN_SERVICE;
}

}  // namespace platform
