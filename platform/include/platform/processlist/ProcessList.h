#pragma once

#include "platform/core/UniqueFd.h"
#include "platform/process/Process.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// Other running processes, read from /proc: the stand-ins for process snapshots, for reading another process's
// image and command line, and for waiting on a process that was found rather than started.
namespace platform {

struct ProcessListEntry {
    std::uint32_t pid = 0;
    std::string exeFile;  // file name of the process's image (UTF-8); processes we may not inspect are left out
};

// Every process whose image we can read, in /proc order. False with `error` when /proc cannot be listed.
bool ListProcesses(std::vector<ProcessListEntry>& processes, std::error_code& error);

// The image path (/proc/PID/exe) and the argument vector (/proc/PID/cmdline, argv[0] first) of a process.
std::error_code ReadProcessImageAndArguments(std::uint32_t pid, std::filesystem::path& image,
                                             std::vector<std::string>& arguments);

// True when both paths exist and name the same file (same device and inode).
bool IsSameFile(const std::filesystem::path& first, const std::filesystem::path& second);

// A process found by id, held through a pidfd so the id cannot be reused under us.
class RunningProcess {
public:
    RunningProcess() = default;
    static RunningProcess Open(std::uint32_t pid, std::error_code& error);

    bool IsValid() const noexcept { return pidFd_.IsValid(); }
    std::uint32_t Id() const noexcept { return pid_; }

    // Blocks until the process has ended.
    bool WaitForExit(std::error_code& error);
    // The exit code after WaitForExit. Linux gives it only to the parent: for a process that is not our child
    // this fails with ECHILD.
    bool ExitCode(std::int32_t& code, std::error_code& error);

private:
    RunningProcess(std::uint32_t pid, UniqueFd pidFd) noexcept : pid_(pid), pidFd_(std::move(pidFd)) {}

    std::uint32_t pid_ = 0;
    UniqueFd pidFd_;
    bool reaped_ = false;
    std::int32_t exitCode_ = 0;
};

}  // namespace platform
