#pragma once

#include <cstdint>
#include <memory>

// The clock that window timers and message waits read. Every thread's timers use the one process-wide clock, so a
// test can replace it before it starts the thread whose timers it drives, and never sleep.
namespace platform {

class MessageClock {
public:
    virtual ~MessageClock() = default;
    // Milliseconds from an arbitrary start; never goes back.
    virtual std::uint64_t NowMilliseconds() const noexcept = 0;
    // False for a clock that moves only when told to: a wait then blocks until WakeMessageWaiters instead of for a
    // real time-out.
    virtual bool AdvancesByItself() const noexcept { return true; }
};

// The steady clock of the machine.
std::shared_ptr<MessageClock> SteadyMessageClock();

// Replaces the clock (null restores the steady one). Deadlines already set keep their numbers: set the clock
// before the first timer.
void SetMessageClock(std::shared_ptr<MessageClock> clock);
std::shared_ptr<MessageClock> CurrentMessageClock();

// Wakes every thread waiting for messages so that it reads the clock again (after a test moved its clock).
void WakeMessageWaiters() noexcept;

}  // namespace platform
