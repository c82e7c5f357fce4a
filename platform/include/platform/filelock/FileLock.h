#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/core/UniqueFd.h"

// Exclusive locks on the first byte of a lock file, held by an open file description (F_OFD_SETLK): a lock belongs
// to the descriptor that took it, so two opens in one process exclude each other like two processes do, and
// closing the descriptor drops the lock.
namespace platform {

// A manual-reset event on an eventfd: readable (signalled) from Set() until Reset(). Waits do not consume it.
class ManualResetEvent {
public:
    ManualResetEvent();  // throws std::system_error when no eventfd can be made
    int Get() const noexcept { return fd_.Get(); }
    void Set() noexcept;
    void Reset() noexcept;

private:
    UniqueFd fd_;
};

// Opens the lock file, creating it (0644) when missing; a symbolic link is refused (ELOOP).
UniqueFd OpenLockFile(const std::filesystem::path& path, int& error) noexcept;

enum class LockOutcome { Acquired, WouldBlock, TimedOut, Cancelled, Failed };

// Takes the exclusive lock of byte 0. timeoutMs < 0 waits without limit, 0 tries once. While the lock is held
// elsewhere the call waits on the two descriptors (either may be -1), which end the wait as Cancelled when they
// become readable; the lock is rechecked with a short, growing interval. Failed sets `error`.
LockOutcome LockFirstByte(int fd, std::int64_t timeoutMs, int cancelFd, int secondCancelFd, int& error) noexcept;

}  // namespace platform
