#pragma once

// Reports changes of registry keys to callbacks: a subscribed key is watched with the store's change notifications,
// bursts of changes are coalesced until a quiet time has passed without a further change, and a key that does not
// exist (yet, or any more) is followed through its nearest existing ancestor until it exists again.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

#include "core_tech/outcome.h"
#include "core_tech/registry_monitor_clock.h"
#include "core_tech/unique_key.h"

namespace core_tech::v1::registry {

class change_monitor {
public:
    // (count, error): count is the number of passes since the previous call that saw the key (a single change
    // followed by the quiet time gives 2); error {0, system} after a quiet period. A failed watch gets (count,
    // error) and then (0, interrupted). Returning false ends the subscription.
    using callback = std::function<bool(int count, const std::error_code& error)>;

    // Move-only; unsubscribes its id (when not 0) on destruction and before being assigned over.
    class subscription {
    public:
        subscription() noexcept = default;
        subscription(change_monitor* monitor, std::uintptr_t id) noexcept : monitor_(monitor), id_(id) {}
        subscription(subscription&& other) noexcept;
        subscription& operator=(subscription&& other) noexcept;
        subscription(const subscription&) = delete;
        subscription& operator=(const subscription&) = delete;
        ~subscription();

        change_monitor* monitor() const noexcept { return monitor_; }
        std::uintptr_t id() const noexcept { return id_; }

    private:
        void reset() noexcept;
        change_monitor* monitor_ = nullptr;
        std::uintptr_t id_ = 0;
    };

    virtual ~change_monitor() = default;
    // {0, system} when the watch was found and removed; identifier_removed (generic 111) otherwise. Waits for a
    // running callback of the watch: never call it from inside a callback of the same monitor.
    virtual std::error_code unsubscribe(std::uintptr_t id) = 0;
    // `path` (length characters, '\' separated) is relative to `root`; empty watches the root. filter: the
    // REG_NOTIFY_CHANGE_* bits. connection_refused (generic 107) while the monitor is being destroyed; the errors
    // of opening the keys and making the event and the wait; {status, "ntstatus"} when the first registration
    // fails. The monitor must outlive every subscription.
    virtual outcome<subscription> subscribe(key_handle root, const wchar_t* path, std::size_t length,
                                            std::uint32_t filter, bool watch_subtree, std::int64_t quiet_time_ms,
                                            callback on_change) = 0;
};

std::unique_ptr<change_monitor> make_change_monitor();
// The same with quiet times measured and waited on `clock`.
std::unique_ptr<change_monitor> make_change_monitor(std::shared_ptr<registry_monitor_clock> clock);

}  // namespace core_tech::v1::registry
