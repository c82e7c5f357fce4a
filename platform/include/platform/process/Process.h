#pragma once

#include "platform/core/UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// Child processes, started from an argument vector (never through a shell).
//
// Exit codes: every child gets the write end of a pipe of its own, named in $QDX_EXIT_CODE_FD (see ExitCode.h);
// the full 32-bit code the child writes there is its exit code. When it wrote none, or the text disagrees with the
// 8-bit exit status, the exit status is the code. A child killed by a signal has the code 128 + signal number (the
// shell's convention), and the signal is reported beside it.
namespace platform {

struct ProcessCredentials {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> groups;  // supplementary groups; empty = none
};

struct ProcessOptions {
    std::vector<std::string> arguments;                              // argv[1..], UTF-8
    std::vector<std::pair<std::string, std::string>> environment;   // added or replaced variables
    std::vector<std::string> removedEnvironment;                     // variables the child does not get
    bool inheritEnvironment = true;                                  // start from this process's environment
    std::filesystem::path workingFolder;                             // empty: this process's current folder
    std::vector<int> inheritedFds;          // stay open in the child under the same numbers
    int stdinFd = -1;                       // -1: the child shares this process's descriptor
    int stdoutFd = -1;
    int stderrFd = -1;
    std::optional<ProcessCredentials> credentials;  // run as another user (needs the privilege to switch)
    bool newSession = false;                         // setsid(): the child leaves our terminal session
    bool exitCodeChannel = true;                     // false: no exit-code pipe; the exit status is the code
    // The child keeps its uid but gives up root's powers for good before exec: empty capability bounding set, no
    // ambient or inheritable capabilities, the secure bits that deny uid 0 any capability (locked), no_new_privs.
    // A child that runs as another user, or of an unprivileged parent, only gets no_new_privs.
    bool dropRootPowers = false;
    // >= 0 (root only): the child joins this mount namespace (HostNamespace) before it takes its credentials.
    int mountNamespaceFd = -1;
    // The child, and everything it starts, gets EPERM from the kernel key calls (add_key, request_key, keyctl): a
    // seccomp filter, installed with no_new_privs after the namespace and the credentials, just before exec.
    bool refuseKernelKeys = false;
    // The kernel kills the child (SIGKILL) when this process ends, however it ends (kill -9 included). The signal is
    // set in the child after its change of credentials (which clears it) and before exec, and the child goes on only
    // once the thread that started it has answered: a parent gone before the signal was set gives no answer. Such a
    // child is started from a platform thread that lives as long as the process (see TiedChildStarter.h).
    bool endsWithThisProcess = false;
    // Root only: the child is the first process of a process namespace of its own, so that everything it starts is
    // killed by the kernel when it ends. Being that namespace's first process, it gets from outside only the signals
    // it handles and SIGKILL, getppid() gives it 0 and getpid() 1; /proc stays the mount of this process's namespace,
    // where its own entry is /proc/self (not /proc/1).
    bool ownProcessNamespace = false;
};

enum class ProcessWaitStatus { Finished, Timeout, Failed };

struct ProcessWaitResult {
    ProcessWaitStatus status = ProcessWaitStatus::Failed;
    std::int32_t exitCode = 0;   // valid when Finished
    int signal = 0;              // the signal that ended the child; 0 when it exited
    bool fromChannel = false;    // the code came from the exit-code channel
    std::error_code error;       // why the wait failed
};

class Process {
public:
    static constexpr std::chrono::milliseconds kInfinite = std::chrono::milliseconds::max();

    Process() = default;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Does not end the child. A child that already ended is reaped here; one still running is handed to a
    // process-wide reaper that collects it when it ends, so no zombie is left either way.
    ~Process();

    // Starts `program` (a path; no search in $PATH) with argv[0] = program. An invalid object and `error` on
    // failure, including a failed exec in the child (its errno is reported).
    static Process Start(const std::filesystem::path& program, const ProcessOptions& options, std::error_code& error);
    // Starts the program file open at `programFd` (which the caller has checked), so that what runs is the file
    // that was checked, whatever its path names meanwhile. `name` is only argv[0].
    static Process StartOpenedProgram(int programFd, const std::filesystem::path& name, const ProcessOptions& options,
                                      std::error_code& error);

    bool IsValid() const noexcept { return pidFd_.IsValid(); }
    std::uint32_t Id() const noexcept { return static_cast<std::uint32_t>(pid_); }
    // Becomes readable when the child ends (for callers that wait on several things at once).
    int PidFd() const noexcept { return pidFd_.Get(); }

    // Waits until the child ends or the time-out passes. Once finished, every later call returns the same result.
    ProcessWaitResult Wait(std::chrono::milliseconds timeout = kInfinite);

    // Sends SIGKILL. False when the child has already been reaped or the signal could not be sent.
    bool Terminate() noexcept;
    bool SendSignal(int signal) noexcept;

private:
    Process(int pid, UniqueFd pidFd, UniqueFd channel) noexcept;
    bool Reap(bool block, ProcessWaitResult& result);
    void Abandon() noexcept;

    int pid_ = -1;
    UniqueFd pidFd_;
    UniqueFd channel_;                 // read end of the exit-code pipe
    std::unique_ptr<std::mutex> reapLock_ = std::make_unique<std::mutex>();
    std::optional<ProcessWaitResult> finished_;
};

}  // namespace platform
