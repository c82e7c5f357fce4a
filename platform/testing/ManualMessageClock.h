#pragma once

#include "platform/messages/MessageClock.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace platform::testing {

// A message clock that moves only when a test advances it; waiting threads are woken to look at it again.
class ManualMessageClock final : public MessageClock {
public:
    std::uint64_t NowMilliseconds() const noexcept override { return now_.load(); }
    bool AdvancesByItself() const noexcept override { return false; }
    void Advance(std::uint64_t milliseconds) noexcept {
        now_ += milliseconds;
        WakeMessageWaiters();
    }

private:
    std::atomic<std::uint64_t> now_{1000};
};

// Installs a manual clock for the life of the object and puts the steady clock back afterwards.
class ScopedManualMessageClock {
public:
    ScopedManualMessageClock() : clock_(std::make_shared<ManualMessageClock>()) { SetMessageClock(clock_); }
    ~ScopedManualMessageClock() { SetMessageClock(nullptr); }
    ScopedManualMessageClock(const ScopedManualMessageClock&) = delete;
    ScopedManualMessageClock& operator=(const ScopedManualMessageClock&) = delete;

    ManualMessageClock& Clock() noexcept { return *clock_; }
    void Advance(std::uint64_t milliseconds) noexcept { clock_->Advance(milliseconds); }

private:
    std::shared_ptr<ManualMessageClock> clock_;
};

}  // namespace platform::testing
