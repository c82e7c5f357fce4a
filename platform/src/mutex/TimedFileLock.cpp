#include "TimedFileLock.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace platform::mutex {
namespace {

// After the deadline the timer keeps firing at this pace, so a signal that arrived just before flock blocked
// cannot leave the wait hanging.
constexpr long kRepeatNanoseconds = 2'000'000;

void InterruptOnly(int) {}

bool InstallHandler() {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = InterruptOnly;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: flock must return EINTR
        installed = ::sigaction(LockTimerSignal(), &action, nullptr) == 0;
    });
    return installed;
}

timespec ToTimespec(std::chrono::nanoseconds duration) {
    if (duration.count() <= 0) duration = std::chrono::nanoseconds(1);
    timespec value{};
    value.tv_sec = static_cast<time_t>(duration.count() / 1'000'000'000);
    value.tv_nsec = static_cast<long>(duration.count() % 1'000'000'000);
    return value;
}

int BlockingLock(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Owns a timer that signals the calling thread, and the signal unblocked for the thread meanwhile.
class ThreadTimer {
public:
    explicit ThreadTimer(std::chrono::nanoseconds firstExpiry) {
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = LockTimerSignal();
        event.sigev_notify_thread_id = ::gettid();
        if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
            error_ = errno;
            return;
        }
        created_ = true;
        sigset_t signal;
        sigemptyset(&signal);
        sigaddset(&signal, LockTimerSignal());
        ::pthread_sigmask(SIG_UNBLOCK, &signal, &previousMask_);
        maskChanged_ = true;
        itimerspec schedule{};
        schedule.it_value = ToTimespec(firstExpiry);
        schedule.it_interval.tv_nsec = kRepeatNanoseconds;
        if (::timer_settime(timer_, 0, &schedule, nullptr) != 0) error_ = errno;
    }
    ~ThreadTimer() {
        if (created_) ::timer_delete(timer_);
        if (maskChanged_) ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    }
    ThreadTimer(const ThreadTimer&) = delete;
    ThreadTimer& operator=(const ThreadTimer&) = delete;
    int Error() const noexcept { return error_; }

private:
    timer_t timer_{};
    bool created_ = false;
    bool maskChanged_ = false;
    sigset_t previousMask_{};
    int error_ = 0;
};

}  // namespace

int LockTimerSignal() noexcept {
    return SIGRTMAX - 4;
}

int LockFileExclusive(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    if (!deadline) return BlockingLock(fd);
    if (std::chrono::steady_clock::now() >= *deadline) return ETIMEDOUT;
    if (!InstallHandler()) return ENOTSUP;

    ThreadTimer timer(*deadline - std::chrono::steady_clock::now());
    if (timer.Error() != 0) return timer.Error();
    while (true) {
        if (::flock(fd, LOCK_EX) == 0) return 0;
        if (errno != EINTR) return errno;
        if (std::chrono::steady_clock::now() >= *deadline) return ETIMEDOUT;
    }
}

}  // namespace platform::mutex
