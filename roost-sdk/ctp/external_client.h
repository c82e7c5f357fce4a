/*
 * Declares what callers use to talk to the service: publishing, subscriptions, events, settings,
 * system events and tasks. Most calls return an outcome, which carries either the value or an
 * error code. subscribe() and listen_event() hand back a subscription whose lifetime is that of
 * the registration.
 */
#pragma once

#include "roost-sdk/ctp/setting_manager.h"

#include "core_tech/outcome.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace ctp::v1 {

// Both members are views: the texts must stay alive for as long as the element is used.
struct data_element {
    std::wstring_view name;
    std::wstring_view value;
};

using topic_callback = std::function<void(std::wstring_view topic, std::wstring_view payload)>;
using event_callback = std::function<void(std::wstring_view name, std::span<const data_element> data)>;

class external_client;

// A registration; releasing it unsubscribes.
class subscription {
public:
    subscription() = default;
    // Holds a plain pointer, which does not keep the client alive. A negative id stands for an
    // event listener.
    subscription(external_client* client, std::int64_t id) noexcept : client_(client), id_(id) {}
    subscription(subscription&& other) noexcept;
    subscription& operator=(subscription&& other) noexcept;
    subscription(const subscription&) = delete;
    subscription& operator=(const subscription&) = delete;
    ~subscription() { reset(); }

    void reset() noexcept;
    std::int64_t id() const noexcept { return id_; }

private:
    external_client* client_ = nullptr;
    std::int64_t id_ = 0;
};

struct session_record {
    // The size of this struct in bytes, two 32-bit fields; it has to follow when a field is added.
    std::uint32_t size = 8;
    std::uint32_t session_id = 0;
};

// Told about system events the service forwards.
class system_event_handler {
public:
    virtual ~system_event_handler() = default;
    virtual void on_session_change(std::int32_t event_type, const session_record* session) = 0;
    virtual void on_domain1_event(const std::uint32_t (&record)[4]) = 0;
    virtual void on_domain3_event(std::int32_t control_code, std::int32_t event_type) = 0;
};

template <typename T>
using outcome = core_tech::v1::outcome<T>;

// The installed product's settings and messaging service as this process sees it.
class external_client {
public:
    virtual ~external_client() = default;
    virtual outcome<void> publish(std::wstring_view topic, std::wstring_view payload) = 0;
    // The callback runs later as a task of the client, not inside the delivery of the message.
    virtual outcome<subscription> subscribe(std::wstring_view topic, topic_callback callback) = 0;
    virtual outcome<void> send_telemetry(std::wstring_view unique_id, std::span<const data_element> extra) = 0;
    virtual outcome<std::uint64_t> dispatch_async(std::function<void()> callable, std::string_view name) = 0;
    virtual outcome<void> signal_event(std::wstring_view topic, const data_element* pairs, std::size_t count) = 0;
    virtual outcome<void> signal_event(std::wstring_view topic, std::span<const data_element> pairs) = 0;
    // Unlike a topic callback, this one runs directly on the delivering thread.
    virtual outcome<subscription> listen_event(std::wstring_view name, event_callback callback) = 0;
    virtual outcome<void> register_for_setting_changes(std::span<const std::wstring_view> names) = 0;
    virtual void watch_settings(std::span<const std::wstring_view> names, bool add) noexcept = 0;
    virtual framework::v1::setting_manager& settings() = 0;
    virtual outcome<void> register_for_system_events(system_event_handler* handler) = 0;
    // 0 selects the longest wait the client allows.
    virtual void set_default_timeout(std::int32_t milliseconds) = 0;
    // Applies to the calling thread; 0 means the longest wait and -1 goes back to the default.
    virtual void set_thread_timeout(std::int32_t milliseconds) = 0;
    virtual void set_disconnect_handler(std::function<void()> handler) = 0;
    // For a topic, waits until running calls of the callback have returned.
    virtual void unsubscribe(std::int64_t id) noexcept = 0;
};

}  // namespace ctp::v1
