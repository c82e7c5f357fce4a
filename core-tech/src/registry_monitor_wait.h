#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core_tech/registry_monitor_clock.h"
#include "platform/core/UniqueFd.h"

namespace core_tech::v1::registry::detail {

// A wait on an auto-reset event with an optional time-out, served by its own thread: the counterpart of a thread
// pool wait object. Armed by set; it fires once (WAIT_OBJECT_0 after taking the event's signal, or WAIT_TIMEOUT)
// and stays disarmed until set again, which the callback may do itself. Time-outs run on the given clock.
class registry_monitor_wait {
public:
    using callback = std::function<void(std::uint32_t wait_result)>;

    // Throws std::system_error when the thread or its wake-up event cannot be made.
    registry_monitor_wait(callback on_wait, std::shared_ptr<registry_monitor_clock> clock);
    ~registry_monitor_wait();
    registry_monitor_wait(const registry_monitor_wait&) = delete;
    registry_monitor_wait& operator=(const registry_monitor_wait&) = delete;

    // event -1 cancels a wait that has not fired; timeout none waits without end.
    void set(int event, std::optional<std::chrono::milliseconds> timeout) noexcept;
    // Waits until a callback that is running has returned (not when called from inside it).
    void wait_for_callbacks() noexcept;

private:
    void run();

    callback on_wait_;
    std::shared_ptr<registry_monitor_clock> clock_;
    platform::UniqueFd kick_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int event_ = -1;
    std::optional<registry_monitor_clock::time_point> deadline_;
    std::uint64_t generation_ = 0;
    bool running_ = false;
    bool quit_ = false;
    std::thread::id thread_id_;
    std::thread thread_;
};

}  // namespace core_tech::v1::registry::detail
