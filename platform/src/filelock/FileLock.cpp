/*
 * Takes an exclusive lock on the first byte of a file, with a time limit and up to two ways to
 * cancel. LockFirstByte tries the lock without blocking and, between tries, sleeps in poll on the
 * cancel descriptors. A ManualResetEvent is an eventfd that stays readable from Set until Reset,
 * which suits it for such a descriptor.
 */
#include "platform/filelock/FileLock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace platform {
namespace {

// Locks held by other processes give no wake-up, so the wait rechecks; the interval grows to keep an idle wait cheap.
constexpr int kFirstRecheckMs = 1;
constexpr int kLongestRecheckMs = 50;

bool IsReadable(int fd) noexcept {
    if (fd < 0) return false;
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

}  // namespace

ManualResetEvent::ManualResetEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_.Get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void ManualResetEvent::Set() noexcept {
    const std::uint64_t one = 1;
    (void)::write(fd_.Get(), &one, sizeof(one));
}

void ManualResetEvent::Reset() noexcept {
    // One read takes the whole counter back to zero, so a single Reset undoes several Set calls.
    std::uint64_t count = 0;
    (void)::read(fd_.Get(), &count, sizeof(count));
}

UniqueFd OpenLockFile(const std::filesystem::path& path, int& error) noexcept {
    UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.Get() < 0) error = errno;
    return file;
}

LockOutcome LockFirstByte(int fd, std::int64_t timeoutMs, int cancelFd, int secondCancelFd, int& error) noexcept {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    int recheck = kFirstRecheckMs;
    for (;;) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 1;
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return LockOutcome::Acquired;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
            error = errno;
            return LockOutcome::Failed;
        }
        // Zero means a single try, and a negative timeout waits without limit. This return comes
        // before the cancel check.
        if (timeoutMs == 0) return LockOutcome::WouldBlock;
        int wait = recheck;
        if (timeoutMs > 0) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
            if (elapsed >= timeoutMs) return LockOutcome::TimedOut;
            // The last sleep is cut to the time left: with a timeout of 100 ms, 63 ms elapsed and
            // a recheck of 50, it waits 37 ms.
            wait = static_cast<int>(std::min<std::int64_t>(recheck, timeoutMs - elapsed));
        }
        // poll skips negative descriptors, so a caller without a cancel source can pass -1.
        pollfd entries[2] = {{cancelFd, POLLIN, 0}, {secondCancelFd, POLLIN, 0}};
        const int ready = ::poll(entries, 2, wait);
        if (ready < 0 && errno != EINTR) {
            error = errno;
            return LockOutcome::Failed;
        }
        if (IsReadable(cancelFd) || IsReadable(secondCancelFd)) return LockOutcome::Cancelled;
        recheck = std::min(recheck * 2, kLongestRecheckMs);
    }
}

}  // namespace platform
