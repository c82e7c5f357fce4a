#include "platform/MessageClock.h"

#include "WindowTable.h"

#include <atomic>
#include <chrono>
#include <mutex>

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

std::mutex& ClockMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<MessageClock>& ClockSlot() {
    static std::shared_ptr<MessageClock> clock = SteadyMessageClock();
    return clock;
}

}  // namespace

std::shared_ptr<MessageClock> SteadyMessageClock() {
    static const std::shared_ptr<MessageClock> clock = std::make_shared<SteadyClock>();
    return clock;
}

void SetMessageClock(std::shared_ptr<MessageClock> clock) {
    {
        std::scoped_lock lock(ClockMutex());
        ClockSlot() = clock ? std::move(clock) : SteadyMessageClock();
    }
    WakeMessageWaiters();
}

std::shared_ptr<MessageClock> CurrentMessageClock() {
    std::scoped_lock lock(ClockMutex());
    return ClockSlot();
}

void WakeMessageWaiters() noexcept { messages::WindowTable::Instance().WakeAll(); }

}  // namespace platform
