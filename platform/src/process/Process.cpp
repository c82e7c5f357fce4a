/*
 * Starts children through SpawnChild and keeps each as a pid, a pidfd and the read end of an
 * exit-code channel. Wait polls the pidfd without holding a lock, then takes reapLock_ and lets
 * Reap collect the child; the result stays in finished_, so later and concurrent waiters get the
 * same answer. A child still running when its object is destroyed or overwritten goes to
 * ChildReaper. Moves and destruction take no lock, so they must not overlap a Wait in another
 * thread.
 */
#include "platform/process/Process.h"

#include "ChildReaper.h"
#include "Spawn.h"
#include "platform/process/ExitCode.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <poll.h>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

// Far enough out to count as "no time limit" without overflowing the clock.
constexpr std::chrono::milliseconds kLongestFiniteWait = std::chrono::hours(24 * 365);
// Checked before each read, so the text can end up to 511 bytes above it.
constexpr std::size_t kChannelLimit = 4096;

std::error_code LastError() {
    return std::error_code(errno, std::generic_category());
}

// Reads what the child wrote to its channel (it has ended, so everything is there) and picks the last line that
// is a well-formed code. `statusByte` < 0 accepts any code; otherwise the code must end in that byte, which
// rejects text from anyone else who got hold of the pipe.
bool ReadChannel(int fd, int statusByte, std::int32_t& code) {
    std::string text;
    char buffer[512];
    while (text.size() < kChannelLimit) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // The read end is non-blocking: if a grandchild still holds the write end, EAGAIN ends the
        // loop here instead of hanging it.
        break;
    }
    bool found = false;
    std::size_t start = 0;
    // A tail without a newline is not parsed, so a half-written line cannot count as a code.
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        std::int32_t value = 0;
        // With status byte 5 a value of 261 is accepted, because 261 & 0xFF is 5, while 262 is
        // passed over.
        if (ParseExitCodeText(text.data() + start, end - start, value) &&
            (statusByte < 0 || static_cast<int>(static_cast<std::uint32_t>(value) & 0xFFu) == statusByte)) {
            code = value;
            found = true;
        }
        start = end + 1;
    }
    return found;
}

}  // namespace

Process::Process(int pid, UniqueFd pidFd, UniqueFd channel) noexcept
    : pid_(pid), pidFd_(std::move(pidFd)), channel_(std::move(channel)) {}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidFd_(std::move(other.pidFd_)),
      channel_(std::move(other.channel_)),
      reapLock_(std::move(other.reapLock_)),
      finished_(std::exchange(other.finished_, std::nullopt)) {
    // Move assignment leaves reapLock_ in place, so the emptied object needs a mutex of its own to
    // be assigned to and waited on again.
    other.reapLock_ = std::make_unique<std::mutex>();
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // Must come before the members are replaced: otherwise the old child's pidfd would be
        // closed with nobody left to collect it.
        Abandon();
        pid_ = std::exchange(other.pid_, -1);
        pidFd_ = std::move(other.pidFd_);
        channel_ = std::move(other.channel_);
        finished_ = std::exchange(other.finished_, std::nullopt);
    }
    return *this;
}

Process::~Process() {
    Abandon();
}

void Process::Abandon() noexcept {
    if (pidFd_ && !finished_) {
        ProcessWaitResult ignored;
        // A child that has already ended is collected here without blocking; a running one is
        // handed over together with its pidfd.
        if (!Reap(false, ignored)) process::ChildReaper::Instance().Adopt(pid_, std::move(pidFd_));
    }
    pidFd_.Reset();
    channel_.Reset();
    pid_ = -1;
    finished_.reset();
}

Process Process::Start(const std::filesystem::path& program, const ProcessOptions& options, std::error_code& error) {
    process::SpawnedChild child = process::SpawnChild(program, options, error);
    if (error) return {};
    return Process(child.pid, std::move(child.pidFd), std::move(child.channel));
}

Process Process::StartOpenedProgram(int programFd, const std::filesystem::path& name, const ProcessOptions& options,
                                    std::error_code& error) {
    // SpawnChild takes a negative programFd to mean "run by path", so without this check a bad
    // descriptor would execute whatever `name` points to.
    if (programFd < 0) {
        error = std::make_error_code(std::errc::bad_file_descriptor);
        return {};
    }
    process::SpawnExtras extras;
    extras.programFd = programFd;
    process::SpawnedChild child = process::SpawnChild(name, options, error, extras);
    if (error) return {};
    return Process(child.pid, std::move(child.pidFd), std::move(child.channel));
}

// Collects the child if it has ended. True when `result` holds the final result.
bool Process::Reap(bool block, ProcessWaitResult& result) {
    // Zeroed because waitid with WNOHANG also returns 0 for a child that is still running; si_pid
    // staying 0 is what tells the two apart.
    siginfo_t info{};
    int rc = 0;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | (block ? 0 : WNOHANG));
    } while (rc != 0 && errno == EINTR);
    result = ProcessWaitResult{};
    if (rc != 0) {
        // Somebody else collected it (SIGCHLD ignored, or a foreign waitpid(-1)); the channel may still tell.
        const std::error_code waitError = LastError();
        // There is no exit status to compare with here, so -1 accepts any well-formed code.
        if (channel_ && ReadChannel(channel_.Get(), -1, result.exitCode)) {
            result.status = ProcessWaitStatus::Finished;
            result.fromChannel = true;
        } else {
            result.status = ProcessWaitStatus::Failed;
            result.error = waitError;
        }
        finished_ = result;
        return true;
    }
    if (info.si_pid == 0) return false;
    result.status = ProcessWaitStatus::Finished;
    if (info.si_code == CLD_EXITED) {
        result.exitCode = info.si_status;
        // The kernel keeps only the low byte of an exit code. When the channel holds a code ending
        // in that byte, the full value replaces it; otherwise exitCode keeps si_status.
        if (channel_ && ReadChannel(channel_.Get(), info.si_status & 0xFF, result.exitCode)) result.fromChannel = true;
    } else {
        result.signal = info.si_status;
        // The shell's convention: a child killed by SIGKILL (9) gives 137. The channel is not
        // consulted for a signalled child.
        result.exitCode = 128 + info.si_status;
    }
    channel_.Reset();
    finished_ = result;
    return true;
}

// A zero or negative time-out still polls once, so it works as a check whether the child has
// ended.
ProcessWaitResult Process::Wait(std::chrono::milliseconds timeout) {
    if (!pidFd_) {
        ProcessWaitResult invalid;
        invalid.error = std::make_error_code(std::errc::bad_file_descriptor);
        return invalid;
    }
    {
        std::scoped_lock guard(*reapLock_);
        if (finished_) return *finished_;
    }
    const bool unlimited = timeout >= kLongestFiniteWait;
    const auto deadline = std::chrono::steady_clock::now() + (unlimited ? std::chrono::milliseconds(0) : timeout);
    while (true) {
        int waitMs = -1;
        if (!unlimited) {
            // Adding 999 microseconds rounds up: 0.4 ms left becomes a wait of 1 ms, not 0, which
            // would spin until the deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now() + std::chrono::microseconds(999));
            // poll takes an int, about 24.8 days at most; a longer wait goes round the loop until
            // the deadline has really passed.
            waitMs = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
        }
        pollfd entry{pidFd_.Get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, waitMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            ProcessWaitResult failed;
            failed.error = LastError();
            return failed;
        }
        if (ready > 0) break;
        if (!unlimited && std::chrono::steady_clock::now() >= deadline) {
            ProcessWaitResult timedOut;
            timedOut.status = ProcessWaitStatus::Timeout;
            return timedOut;
        }
    }
    std::scoped_lock guard(*reapLock_);
    // Another waiter may have collected the child during the poll. Its pid is then free for reuse,
    // so waitid must not run on it again.
    if (finished_) return *finished_;
    ProcessWaitResult result;
    // The pidfd is readable: the child has ended, so a blocking collect returns at once.
    Reap(true, result);
    return result;
}

// Signals through the pidfd, so a reused pid cannot be hit by mistake; once the child has been
// collected the call fails and returns false.
bool Process::SendSignal(int signal) noexcept {
    if (!pidFd_) return false;
    return ::syscall(SYS_pidfd_send_signal, pidFd_.Get(), signal, nullptr, 0) == 0;
}

// Returns once the signal is sent, not when the child has ended; a Wait is still needed to get the
// result.
bool Process::Terminate() noexcept {
    return SendSignal(SIGKILL);
}

}  // namespace platform
