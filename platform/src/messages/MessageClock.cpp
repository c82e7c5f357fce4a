#include "platform/messages/MessageClock.h"

#include "WindowTable.h"

#include <atomic>
#include <chrono>

namespace platform {
namespace {

class SteadyClock final : public MessageClock {
public:
    std::uint64_t NowMilliseconds() const noexcept override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
};

// Read on every message wait and post: no lock.
std::atomic<std::shared_ptr<MessageClock>>& ClockSlot() {
    static std::atomic<std::shared_ptr<MessageClock>> clock{SteadyMessageClock()};
    return clock;
}

}  // namespace

std::shared_ptr<MessageClock> SteadyMessageClock() {
    static const std::shared_ptr<MessageClock> clock = std::make_shared<SteadyClock>();
    return clock;
}

void SetMessageClock(std::shared_ptr<MessageClock> clock) {
    ClockSlot().store(clock ? std::move(clock) : SteadyMessageClock());
    WakeMessageWaiters();
}

std::shared_ptr<MessageClock> CurrentMessageClock() { return ClockSlot().load(); }

void WakeMessageWaiters() noexcept { messages::WindowTable::Instance().WakeAll(); }

}  // namespace platform
