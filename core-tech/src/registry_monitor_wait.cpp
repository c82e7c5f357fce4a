#include "registry_monitor_wait.h"

#include "core_tech/error_category.h"
#include "platform/core/LastError.h"
#include "platform/native/Wait.h"
#include "platform/registry/RegistryChange.h"

#include <system_error>

namespace core_tech::v1::registry::detail {

registry_monitor_wait::registry_monitor_wait(callback on_wait, std::shared_ptr<registry_monitor_clock> clock)
    : on_wait_(std::move(on_wait)), clock_(std::move(clock)), kick_(platform::CreateNotificationEvent()) {
    if (!kick_) throw std::system_error(make_win32_error(platform::GetLastError()));
    thread_ = std::thread([this] { run(); });
}

registry_monitor_wait::~registry_monitor_wait() {
    {
        std::scoped_lock lock(mutex_);
        quit_ = true;
        event_ = -1;
    }
    platform::SetNotificationEvent(kick_.Get());
    thread_.join();
}

void registry_monitor_wait::set(int event, std::optional<std::chrono::milliseconds> timeout) noexcept {
    {
        std::scoped_lock lock(mutex_);
        event_ = event;
        deadline_.reset();
        if (timeout) deadline_ = clock_->now() + *timeout;
        ++generation_;
    }
    // The thread may be inside a wait on the old state.
    platform::SetNotificationEvent(kick_.Get());
}

void registry_monitor_wait::wait_for_callbacks() noexcept {
    std::unique_lock lock(mutex_);
    if (std::this_thread::get_id() == thread_id_) return;
    idle_.wait(lock, [this] { return !running_; });
}

void registry_monitor_wait::run() {
    std::unique_lock lock(mutex_);
    thread_id_ = std::this_thread::get_id();
    while (!quit_) {
        const std::uint64_t generation = generation_;
        const int event = event_;
        const std::optional<registry_monitor_clock::time_point> deadline = deadline_;
        lock.unlock();
        std::uint32_t result = platform::WAIT_TIMEOUT;
        if (event >= 0) {
            const int handles[2] = {event, kick_.Get()};
            result = clock_->wait(handles, 2, deadline);
        } else {
            const int handles[1] = {kick_.Get()};
            result = clock_->wait(handles, 1, std::nullopt) == platform::WAIT_OBJECT_0 ? platform::WAIT_OBJECT_0 + 1
                                                                                       : platform::WAIT_FAILED;
        }
        lock.lock();
        if (result == platform::WAIT_OBJECT_0 + 1) {
            platform::ResetNotificationEvent(kick_.Get());
            continue;
        }
        if (quit_ || generation != generation_ || event_ < 0) continue;
        if (result == platform::WAIT_FAILED) {
            event_ = -1;   // a closed event never fires; spinning on it would help nobody
            continue;
        }
        if (result == platform::WAIT_OBJECT_0) platform::ResetNotificationEvent(event);
        event_ = -1;   // fired: disarmed until set again
        running_ = true;
        lock.unlock();
        on_wait_(result);
        lock.lock();
        running_ = false;
        idle_.notify_all();
    }
}

}  // namespace core_tech::v1::registry::detail
