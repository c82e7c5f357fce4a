#include "platform/core/DirectWake.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr int kIdle = 0;
constexpr int kWoken = 1;
constexpr int kSleeping = 2;

// The watch adapts to how soon wakes come: it grows to cover a wake that came soon after the waiter fell asleep
// (a wake that came within a few milliseconds is taken as one a longer watch might have caught, since a woken CPU
// itself can take that long to come back), and shrinks when wakes come late, so that a thread woken rarely does
// not burn its CPU waiting for them.
constexpr std::int64_t kFirstWatchNs = 50'000;
constexpr std::int64_t kLeastWatchNs = 5'000;
constexpr std::int64_t kMostWatchNs = 250'000;
constexpr std::int64_t kLateWakeNs = 2'000'000;

bool MayUseSeveralCpus() noexcept {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return ::sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) > 1;
}

inline void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

DirectWake::DirectWake(Watch watch)
    : watch_(watch == Watch::BeforeSleeping && MayUseSeveralCpus()), watchNs_(kFirstWatchNs) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "no pipe for a wake-up");
    }
    read_.Reset(fds[0]);
    write_.Reset(fds[1]);
}

void DirectWake::Wake() noexcept {
    if (state_.exchange(kWoken, std::memory_order_acq_rel) != kSleeping) return;
    const char one = 1;
    // A full pipe already holds a wake.
    [[maybe_unused]] const auto written = ::write(write_.Get(), &one, 1);
}

bool DirectWake::TakeWake() noexcept {
    int expected = kWoken;
    return state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel);
}

bool DirectWake::Wait(int timeoutMs) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto elapsedNs = [&] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    };
    if (watch_ && timeoutMs != 0) {
        do {
            for (int i = 0; i < 64; ++i) {
                if (state_.load(std::memory_order_acquire) == kWoken && TakeWake()) return true;
                Pause();
            }
            // The work the waiter waits for may have been placed on this very CPU: it runs first.
            ::sched_yield();
        } while (elapsedNs() < watchNs_);
    }
    const bool woken = Sleep(timeoutMs, start);
    if (watch_) {
        const std::int64_t took = elapsedNs();
        if (!woken || took > kLateWakeNs) {
            watchNs_ = std::max(kLeastWatchNs, watchNs_ / 2);
        } else {
            watchNs_ = std::max(watchNs_, std::min(kMostWatchNs, took + took / 2));
        }
    }
    return woken;
}

bool DirectWake::Sleep(int timeoutMs, std::chrono::steady_clock::time_point start) noexcept {
    int expected = kIdle;
    if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
        state_.store(kIdle, std::memory_order_release);
        return true;
    }
    for (;;) {
        int left = -1;
        if (timeoutMs >= 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
            left = spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
        }
        pollfd ready{read_.Get(), POLLIN, 0};
        const int polled = left == 0 ? 0 : ::poll(&ready, 1, left);
        if (polled < 0 && errno != EINTR) left = 0;
        // A byte may be left from a wake that came after an earlier wait had ended: the state alone says.
        char drained[64];
        while (::read(read_.Get(), drained, sizeof(drained)) > 0) {
        }
        if (state_.load(std::memory_order_acquire) == kWoken) {
            state_.store(kIdle, std::memory_order_release);
            return true;
        }
        if (left == 0) {
            expected = kSleeping;
            if (state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) return false;
            state_.store(kIdle, std::memory_order_release);  // woken just now
            return true;
        }
    }
}

}  // namespace platform
