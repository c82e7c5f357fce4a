/*
 * Reads running processes from /proc and follows single ones through a pidfd. ListProcesses and
 * ReadProcessImageAndArguments give a momentary view by pid. RunningProcess instead holds a
 * descriptor to one process: Open obtains it, WaitForExit blocks until the end, and ExitCode
 * answers only after a wait that reaped a child.
 */
#include "platform/processlist/ProcessList.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

std::error_code LastErrno() { return {errno, std::system_category()}; }

// The whole name must be a number other than 0 that fits 32 bits, which drops entries such as
// "self" or "12a".
bool ParsePid(const std::string& name, std::uint32_t& pid) {
    const char* end = name.data() + name.size();
    const auto result = std::from_chars(name.data(), end, pid);
    return result.ec == std::errc() && result.ptr == end && pid != 0;
}

std::filesystem::path ProcFolder(std::uint32_t pid) { return std::filesystem::path("/proc") / std::to_string(pid); }

}  // namespace

bool ListProcesses(std::vector<ProcessListEntry>& processes, std::error_code& error) {
    processes.clear();
    std::filesystem::directory_iterator entries("/proc", error);
    if (error) return false;
    for (const auto& entry : entries) {
        std::uint32_t pid = 0;
        if (!ParsePid(entry.path().filename().string(), pid)) continue;
        std::error_code ignored;
        const auto image = std::filesystem::read_symlink(entry.path() / "exe", ignored);
        if (ignored || image.empty()) continue;  // gone meanwhile, a kernel thread, or another user's
        // Only the last part of the path is kept, so /usr/bin/bash is listed as "bash".
        processes.push_back(ProcessListEntry{pid, image.filename().string()});
    }
    return true;
}

std::error_code ReadProcessImageAndArguments(std::uint32_t pid, std::filesystem::path& image,
                                             std::vector<std::string>& arguments) {
    const auto folder = ProcFolder(pid);
    std::error_code error;
    image = std::filesystem::read_symlink(folder / "exe", error);
    if (error) return error;
    std::ifstream file(folder / "cmdline", std::ios::binary);
    // The stream gives no error code of its own, so a failed open is reported as a process that is
    // gone. The arguments are still untouched at this point.
    if (!file) return std::make_error_code(std::errc::no_such_process);
    const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    arguments.clear();
    std::size_t start = 0;
    // The kernel ends each argument with a NUL: "ls\0-l\0" gives "ls" and "-l", and an empty
    // argument between two others is kept as an empty string. A last piece without a NUL runs to
    // the end of the data.
    while (start < raw.size()) {
        const auto nul = raw.find('\0', start);
        const auto end = nul == std::string::npos ? raw.size() : nul;
        arguments.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return {};
}

// Compares device and inode after following symlinks, so two hard links to one file count as the
// same. A path that cannot be examined gives false.
bool IsSameFile(const std::filesystem::path& first, const std::filesystem::path& second) {
    struct stat a {};
    struct stat b {};
    if (::stat(first.c_str(), &a) != 0 || ::stat(second.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The pidfd keeps naming this process even if its pid is later reused. On failure the result is
// empty and the error is set.
RunningProcess RunningProcess::Open(std::uint32_t pid, std::error_code& error) {
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) {
        error = LastErrno();
        return {};
    }
    error.clear();
    return RunningProcess(pid, UniqueFd(static_cast<int>(fd)));
}

bool RunningProcess::WaitForExit(std::error_code& error) {
    if (!IsValid()) {
        error = std::make_error_code(std::errc::bad_file_descriptor);
        return false;
    }
    // A child of ours is reaped here so its status is kept; any other process only signals its pidfd.
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidFd_.Get()), &info, WEXITED) == 0) {
        reaped_ = true;
        // Follows the shell's convention: an exit with 3 gives 3, and an end by SIGKILL, signal 9,
        // gives 137.
        exitCode_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        error.clear();
        return true;
    }
    // ECHILD means there is no child to reap here, which leads on to polling the pidfd; other
    // errors are returned.
    if (errno != ECHILD) {
        error = LastErrno();
        return false;
    }
    pollfd waiter{pidFd_.Get(), POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&waiter, 1, -1);
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) {
            error = LastErrno();
            return false;
        }
    }
    error.clear();
    return true;
}

bool RunningProcess::ExitCode(std::int32_t& code, std::error_code& error) {
    // Only a child reaped by WaitForExit has a known status. After waiting for another user's or
    // parent's process this still fails.
    if (!reaped_) {
        error = std::make_error_code(std::errc::no_child_process);
        return false;
    }
    code = exitCode_;
    error.clear();
    return true;
}

}  // namespace platform
