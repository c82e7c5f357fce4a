/*
 * Declares the client object that joins both directions of traffic: calls that go out as requests,
 * and messages from the service that are routed to registered code. Outgoing operations share
 * send_request and connection_, while incoming ones enter through process_message, which hands
 * them to route and from there to the deliver and route_ methods. Both directions meet in the
 * registries (topics_, events_, watched_, system_handler_), which registering calls fill and
 * routing reads. The separate mutexes cover different things: inbound_mutex_ covers shutdown
 * against running messages, registry_mutex_ the registrations, and pending_mutex_ the task ids.
 */
#pragma once

#include "roost-sdk/ctp/caller_info_impl.h"
#include "roost-sdk/ctp/com_connection.h"
#include "roost-sdk/ctp/external_client.h"
#include "roost-sdk/ctp/task_manager_impl.h"

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace ctp {

// The one implementation of the client: every operation with a request becomes one message to the service,
// sent by the COM thread and waited for with the calling thread's time-out.
class external_client_impl final : public v1::external_client,
                                   public framework::v1::setting_manager,
                                   public framework::v1::task_listener,
                                   public detail::inbound_receiver {
public:
    static constexpr std::int32_t initial_default_timeout = 200;
    static constexpr std::int64_t longest_wait = 14'400'000;  // 4 hours

    explicit external_client_impl(std::uint64_t client_uid, detail::com_connection_options options = {});
    ~external_client_impl() override;

    v1::outcome<void> publish(std::wstring_view topic, std::wstring_view payload) override;
    v1::outcome<v1::subscription> subscribe(std::wstring_view topic, v1::topic_callback callback) override;
    v1::outcome<void> send_telemetry(std::wstring_view unique_id, std::span<const v1::data_element> extra) override;
    v1::outcome<std::uint64_t> dispatch_async(std::function<void()> callable, std::string_view name) override;
    v1::outcome<void> signal_event(std::wstring_view topic, const v1::data_element* pairs, std::size_t count) override;
    v1::outcome<void> signal_event(std::wstring_view topic, std::span<const v1::data_element> pairs) override;
    v1::outcome<v1::subscription> listen_event(std::wstring_view name, v1::event_callback callback) override;
    v1::outcome<void> register_for_setting_changes(std::span<const std::wstring_view> names) override;
    void watch_settings(std::span<const std::wstring_view> names, bool add) noexcept override;
    // Returns this same object under its other interface, so the reference is valid only as long
    // as the client is.
    framework::v1::setting_manager& settings() override { return *this; }
    v1::outcome<void> register_for_system_events(v1::system_event_handler* handler) override;
    void set_default_timeout(std::int32_t milliseconds) override;
    void set_thread_timeout(std::int32_t milliseconds) override;
    void set_disconnect_handler(std::function<void()> handler) override;
    void unsubscribe(std::int64_t id) noexcept override;

    std::int32_t get_setting(const void* module, std::wstring_view name, std::uint32_t kind,
                             framework::v1::setting_value& value, std::int32_t timeout) override;
    std::int32_t set_setting(const void* module, std::wstring_view name, std::uint32_t kind, std::uint64_t options,
                             std::span<const std::uint8_t> data) override;

    void on_task_added(const void* module, std::uint64_t id) override;
    void on_task_started(const void* module, std::uint64_t id, std::uint64_t start_time) override;
    void on_task_finished(const void* module, std::uint64_t id, std::uint64_t end_time, std::uint64_t duration) override;
    void on_task_cancelled(const void* module, std::uint64_t id) override;

    // Inbound routing of what the service sends.
    std::error_code process_message(std::wstring_view type, std::wstring_view data) override;
    // Does the routing without taking inbound_mutex_ or looking at inbound_closed_. Code that may
    // run alongside the teardown has to enter through process_message instead.
    std::error_code route(std::wstring_view type, std::wstring_view data);

    // The wait a call on this thread gets, in milliseconds.
    std::int64_t effective_wait() const noexcept;
    std::uint64_t base_id() const noexcept { return base_id_; }
    std::size_t queued_requests() { return connection_->queued_count(); }

private:
    // One struct serves both registries, with a slot for each kind of callback.
    struct registration {
        v1::topic_callback topic;
        v1::event_callback event;
        std::int64_t id = 0;
        // Held by shared_ptr so that copies of a registration count on the same number, and so
        // that the counter outlives the registration while a callback still holds it. A newly
        // constructed registration gets its own counter, starting at 0.
        std::shared_ptr<std::atomic<std::int32_t>> in_progress = std::make_shared<std::atomic<std::int32_t>>(0);
    };
    struct name_entry {
        std::wstring name;
        std::vector<registration> registrations;
    };

    v1::outcome<detail::com_work_result> send_request(const char* operation, std::uint16_t type,
                                                      std::wstring_view topic, std::vector<std::uint8_t> payload,
                                                      bool drop_when_abandoned = false);
    v1::outcome<void> send_for_nothing(const char* operation, std::uint16_t type, std::wstring_view topic,
                                       std::vector<std::uint8_t> payload, const wchar_t* exception_text);
    v1::outcome<void> signal_pairs(std::wstring_view topic, std::span<const v1::data_element> first,
                                   std::span<const v1::data_element> second);
    std::error_code deliver_to_subscribers(std::wstring_view topic, std::wstring_view payload);
    std::error_code deliver_to_listeners(std::wstring_view name, std::span<const v1::data_element> data);
    std::error_code route_setting_change(std::wstring_view type, std::wstring_view data);
    std::error_code route_system_event(std::wstring_view type, std::wstring_view data);
    // Takes in_progress by value: the call's own reference keeps the counter alive even if the
    // registration is removed meanwhile.
    void run_subscriber_callback(std::int64_t id, std::shared_ptr<std::atomic<std::int32_t>> in_progress,
                                 const std::wstring& topic, const std::wstring& payload);
    void cancel_pending_tasks();

    // Inbound calls run under it shared; the teardown takes it exclusively to close the door before it takes
    // the task manager away.
    std::shared_mutex inbound_mutex_;
    // A plain bool is enough because process_message reads it under inbound_mutex_. Any write
    // needs that mutex held exclusively.
    bool inbound_closed_ = false;
    const std::uint64_t base_id_;
    // Atomic, so the default can change while other threads read it, without a lock. It starts at
    // 200 milliseconds.
    std::atomic<std::int32_t> default_timeout_{initial_default_timeout};
    std::atomic<std::int64_t> subscription_counter_{0};
    std::atomic<std::int64_t> listener_counter_{0};
    std::atomic<std::uint64_t> request_counter_{0};
    // Routing takes it shared. For a setting change it is released before the listeners are
    // called, but for a system event it stays held during the handler call.
    std::shared_mutex registry_mutex_;
    std::vector<name_entry> topics_;
    std::vector<name_entry> events_;
    // Names that let a setting change through to the listeners, compared exactly. The entry "*"
    // lets every name through, and an empty list lets none through.
    std::vector<std::wstring> watched_;
    // A plain pointer that is not owned here: the handler must stay alive for as long as it is
    // registered. Null means that no handler is called.
    v1::system_event_handler* system_handler_ = nullptr;
    // Members are destroyed in reverse order of declaration, so by default tasks_ goes first, then
    // callers_, then connection_, while the registries and their mutex are still there. Moving
    // these lines changes that order.
    std::unique_ptr<detail::com_connection> connection_;
    std::unique_ptr<caller_info_impl> callers_;
    std::unique_ptr<task_manager_impl> tasks_;
    std::shared_mutex pending_mutex_;
    std::vector<std::uint64_t> pending_tasks_;
    std::atomic<std::int32_t> pending_count_{0};
};

}  // namespace ctp
