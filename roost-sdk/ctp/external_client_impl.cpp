/*
 * Turns the client's calls into messages for the COM thread and hands incoming messages to local
 * callbacks. Requests go through send_request(), which queues them on the connection and blocks
 * the caller until the answer or the time-out. Topic messages are delivered as tasks that look
 * their registration up again when they run, while event listeners are called directly.
 * registry_mutex_ guards registrations, watched names and the system handler; pending_mutex_
 * guards the task ids. The destructor relies on a fixed order: close the inbound side, finish the
 * tasks, then drop the connection.
 */
#include "roost-sdk/ctp/external_client_impl.h"

#include "roost-sdk/ctp/framework_error.h"
#include "roost-sdk/ctp/message_format.h"
#include "roost-sdk/ctp/units_receiver.h"

#include "Integration/core_log.h"
#include "core_tech/error_report.h"
#include "core_tech/time_identity.h"
#include "platform/core/Thread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <new>

namespace ctp {
namespace {

constexpr const char* source = "framework_external_client_impl";

// Time-out of the calling thread, shared by all clients it uses: -1 takes the client's default, 0
// the longest wait.
thread_local std::int32_t thread_timeout = -1;

// Names the subscriber callback now running on a thread, so that unsubscribe() can tell when it is
// called from inside that callback.
struct running_callback {
    const external_client_impl* client = nullptr;
    std::int64_t id = 0;
};
thread_local running_callback current_callback;

// The last two arguments change places: this helper takes level before flags, error_location flags
// before level.
core_tech::v1::error_location at(std::int32_t line, std::uint8_t level = 4, std::uint32_t flags = 3) {
    return core_tech::v1::error_location(source, line, L"framework", flags, level);
}

// Must be called from a catch block, as it reports the current exception. The text goes through
// %ls, so a percent sign in it is not read as a format.
std::error_code report_exception(const wchar_t* text) {
    return core_tech::v1::make_error_from_exception(std::current_exception(), at(0), L"%ls", text);
}

std::vector<std::uint8_t> u64_payload(std::uint64_t value) {
    detail::payload_writer writer;
    writer.u64(value);
    return writer.bytes();
}

template <typename T>
T read_value(const std::vector<std::uint8_t>& bytes) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T) && i < bytes.size(); ++i) value |= static_cast<T>(T{bytes[i]} << (8 * i));
    return value;
}

// The calling thread's wake-up for the answers it waits for; null when none can be made (the future alone is
// then waited on). A wake left over from a request given up on only makes the next wait look once more.
std::shared_ptr<platform::DirectWake> caller_wake() {
    // Made once per thread and shared with the requests, so the COM thread can still fire it after
    // the caller has given up or ended. A failed creation is remembered as null for the rest of
    // the thread's life.
    thread_local const std::shared_ptr<platform::DirectWake> wake = []() -> std::shared_ptr<platform::DirectWake> {
        try {
            return std::make_shared<platform::DirectWake>();
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return wake;
}

// Whether the answer came within `wait` ms (<= 0: only when it is there already).
bool await_answer(std::future<detail::work_outcome>& answer, std::int64_t wait, platform::DirectWake* wake) {
    if (wait <= 0) return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    if (wake == nullptr) return answer.wait_for(std::chrono::milliseconds(wait)) == std::future_status::ready;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    // The future decides, not the wake: it is checked before each sleep, so an answer that is
    // already there costs no wait and a stale wake just causes another look.
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        // Rounded up, so that a rest below one millisecond is waited for and not taken as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        wake->Wait(static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    }
    return true;
}

}  // namespace

// The connection starts its thread as soon as it is made and uses this object as its receiver. The
// task manager keeps a reference to callers_, which therefore has to be made first.
external_client_impl::external_client_impl(std::uint64_t client_uid, detail::com_connection_options options)
    : base_id_(client_uid) {
    CORE_LOG(6, L"[framework] starting COM client");
    connection_ = std::make_unique<detail::com_connection>(*this, client_uid, std::move(options));
    callers_ = std::make_unique<caller_info_impl>(64);
    tasks_ = std::make_unique<task_manager_impl>(*callers_);
    // Any address inside this module would do; it lets module_of find the module for which the
    // listener is registered.
    const caller_record self = callers_->module_of(reinterpret_cast<const void*>(&u64_payload));
    if (tasks_->listen(this, true, self.module) != framework_error::success) {
        core_tech::v1::throw_error(core_tech::v1::error_location(source, 0, L"module", 3, 4),
                                   L"task_manager::listen failed", to_error_code(framework_error::unknown_exception));
    }
    CORE_LOG(6, L"[framework] started external client = 0x%llx", static_cast<unsigned long long>(base_id_));
}

external_client_impl::~external_client_impl() {
    CORE_LOG(6, L"[framework] stopping external client");
    {
        std::unique_lock lock(inbound_mutex_);
        // Comes first, so that the inbound side is marked closed before tasks are cancelled and
        // members go away.
        inbound_closed_ = true;
    }
    {
        // A shared hold is needed here. An exclusive one would stop run_subscriber_callback() at
        // its own shared lock while cancel_pending_tasks() waits for that task to end.
        std::shared_lock lock(registry_mutex_);
        cancel_pending_tasks();
        // The listener goes after the wait, because pending_count_ falls through the finished and
        // cancelled notifications.
        tasks_->listen(this, false, nullptr);
    }
    // The task manager refers to callers_ and must be destroyed before it.
    tasks_.reset();
    callers_.reset();
    connection_.reset();
}

void external_client_impl::cancel_pending_tasks() {
    try {
        std::vector<std::uint64_t> ids;
        {
            std::shared_lock lock(pending_mutex_);
            // The ids are copied so that pending_mutex_ is free during cancel_task;
            // on_task_cancelled() takes it exclusively.
            ids = pending_tasks_;
        }
        for (std::uint64_t id : ids) tasks_->cancel_task(id);
        // Waits for running tasks too, not just cancelled ones. With three pending, wait(3) can
        // sleep past 2 and 1, because the notification comes when the count reaches 0; the loop
        // then reads 0 and ends.
        for (std::int32_t left = pending_count_.load(); left > 0; left = pending_count_.load()) {
            pending_count_.wait(left);
        }
    } catch (...) {
        report_exception(L"exception cancelling pending tasks");
    }
}

// The thread's setting goes before the client's. Thread -1 with default 5000 gives 5000, thread
// 250 gives 250 whatever the default is, and a 0 in the deciding place gives longest_wait.
std::int64_t external_client_impl::effective_wait() const noexcept {
    if (thread_timeout == 0) return longest_wait;
    if (thread_timeout == -1) {
        const std::int32_t fallback = default_timeout_.load();
        return fallback == 0 ? longest_wait : fallback;
    }
    return thread_timeout;
}

// Builds the message, queues it and blocks for the answer. It must not run on the connection's own
// thread, which would then wait for an answer that it has to fetch itself.
v1::outcome<detail::com_work_result> external_client_impl::send_request(const char* operation, std::uint16_t type,
                                                                        std::wstring_view topic,
                                                                        std::vector<std::uint8_t> payload,
                                                                        bool drop_when_abandoned) {
    // The counter is merged into the client's id by OR. Ids stay distinct as long as the counter
    // does not reach bits set in base_id_: 0x500000 and counter 7 give 0x500007.
    const std::uint64_t id = base_id_ | request_counter_.fetch_add(1);
    detail::built_message message = detail::build_message(type, topic, payload, id, core_tech::v1::interrupt_time_now(0));
    detail::pending_request request;
    request.type = std::move(message.type);
    request.data = std::move(message.data);
    request.header = std::move(message.header);
    request.caller_thread = platform::GetCurrentThreadId();
    request.drop_when_abandoned = drop_when_abandoned;
    // The flag, the wake and the future are taken out before the request is moved into the queue;
    // afterwards it belongs to the COM thread.
    const auto abandoned = request.abandoned;
    const std::shared_ptr<platform::DirectWake> wake = caller_wake();
    request.wake = detail::result_wake(wake);
    std::future<detail::work_outcome> answer = request.result.get_future();
    const std::int64_t wait = effective_wait();
    connection_->queue(std::move(request));

    if (!await_answer(answer, wait, wake.get())) {
        // The request is not taken out of the queue. The flag makes the COM thread skip it if it
        // asked for that and has not been sent yet; other requests are still sent and their answer
        // is dropped.
        abandoned->store(true);
        return core_tech::v1::make_errc_error(static_cast<int>(std::errc::timed_out), at(1611),
                                              L"remote %hs timed out", operation);
    }
    detail::work_outcome result = answer.get();  // an abandoned or malformed answer throws here
    if (result.has_value()) return std::move(result).value();
    // A failure answered by the service is logged at level 6, below the level 4 of a time-out.
    return core_tech::v1::wrap_error(result, at(1617, 6), L"remote %hs failed", operation);
}

// For requests whose answer carries nothing of use: its content is dropped, and exceptions become
// error codes, so callers need no try block of their own.
v1::outcome<void> external_client_impl::send_for_nothing(const char* operation, std::uint16_t type,
                                                         std::wstring_view topic, std::vector<std::uint8_t> payload,
                                                         const wchar_t* exception_text) {
    try {
        auto answer = send_request(operation, type, topic, std::move(payload));
        if (!answer) return answer.error();
        return {};
    } catch (...) {
        return report_exception(exception_text);
    }
}

v1::outcome<void> external_client_impl::publish(std::wstring_view topic, std::wstring_view payload) {
    detail::payload_writer writer;
    // A text the count cannot hold would arrive cut; it is refused before anything is sent.
    if (!writer.counted_text(payload)) return to_error_code(framework_error::invalid_argument);
    return send_for_nothing("publish", detail::client_publish, topic, writer.bytes(), L"exception in publish");
}

// Writes both lists into one payload, first before second, each pair as name and then value. One
// text that does not fit refuses the whole event before anything is sent.
v1::outcome<void> external_client_impl::signal_pairs(std::wstring_view topic, std::span<const v1::data_element> first,
                                                     std::span<const v1::data_element> second) {
    detail::payload_writer writer;
    for (auto list : {first, second}) {
        for (const v1::data_element& e : list) {
            if (!writer.counted_text(e.name) || !writer.counted_text(e.value)) {
                return to_error_code(framework_error::invalid_argument);
            }
        }
    }
    return send_for_nothing("signal_event", detail::client_signal, topic, writer.bytes(),
                            L"exception in signal_event_impl");
}

v1::outcome<void> external_client_impl::send_telemetry(std::wstring_view unique_id,
                                                       std::span<const v1::data_element> extra) {
    // The array lives on the stack, which is enough because signal_pairs() has copied the texts
    // into its payload before it returns.
    const v1::data_element first[] = {{L"unique_id", unique_id}};
    return signal_pairs(L"framework.send_telemetry", first, extra);
}

v1::outcome<void> external_client_impl::signal_event(std::wstring_view topic, const v1::data_element* pairs,
                                                     std::size_t count) {
    // A null pointer counts as an empty list, whatever count says.
    return signal_pairs(topic, std::span<const v1::data_element>(pairs, pairs == nullptr ? 0 : count), {});
}

v1::outcome<void> external_client_impl::signal_event(std::wstring_view topic, std::span<const v1::data_element> pairs) {
    return signal_pairs(topic, pairs, {});
}

// Registers locally, then tells the service if this is the first registration for the topic. The
// order matters: a message that arrives before the answer already finds the subscriber.
v1::outcome<v1::subscription> external_client_impl::subscribe(std::wstring_view topic, v1::topic_callback callback) {
    try {
        // Topic ids count up and listener ids count down; unsubscribe() picks the list to search
        // by the sign.
        const std::int64_t id = ++subscription_counter_;
        std::size_t count = 0;
        {
            std::unique_lock lock(registry_mutex_);
            auto found = std::find_if(topics_.begin(), topics_.end(), [&](const name_entry& e) { return e.name == topic; });
            if (found == topics_.end()) {
                topics_.push_back({std::wstring(topic), {}});
                // push_back may have moved the entries, so the iterator is fetched again.
                found = std::prev(topics_.end());
            }
            registration r;
            r.topic = std::move(callback);
            r.id = id;
            found->registrations.push_back(std::move(r));
            // Taken under the lock, so of two threads subscribing to a new topic just one sees 1
            // and sends the request. An entry stays when its last registration goes, and the next
            // subscriber gets 1 again.
            count = found->registrations.size();
        }
        // The service's answer changes nothing here: the local registration stays either way, so that a service
        // that comes back later still finds the subscriber. A refusal is worth a line in the log.
        if (count == 1) {
            // Sent without registry_mutex_. The wait can be long, and holding the mutex would
            // block delivery and other registrations meanwhile.
            auto answer = send_request("subscribe", detail::client_subscribe, topic, u64_payload(static_cast<std::uint64_t>(id)));
            if (!answer) {
                CORE_LOG(4, L"[framework] subscribe to '%.*ls' not confirmed by the service; kept locally",
                         static_cast<int>(topic.size()), topic.data());
            }
        }
        return v1::subscription(this, id);
    } catch (...) {
        return report_exception(L"exception in subscribe");
    }
}

// Works like subscribe(), but on events_ and with ids that count down.
v1::outcome<v1::subscription> external_client_impl::listen_event(std::wstring_view name, v1::event_callback callback) {
    try {
        const std::int64_t id = --listener_counter_;
        std::size_t count = 0;
        {
            std::unique_lock lock(registry_mutex_);
            auto found = std::find_if(events_.begin(), events_.end(), [&](const name_entry& e) { return e.name == name; });
            if (found == events_.end()) {
                events_.push_back({std::wstring(name), {}});
                found = std::prev(events_.end());
            }
            registration r;
            r.event = std::move(callback);
            r.id = id;
            found->registrations.push_back(std::move(r));
            count = found->registrations.size();
        }
        // A second listener for the same name is a local matter, as the service has been asked
        // already.
        if (count == 1) {
            auto answer = send_request("listen_event", detail::client_listen, name, u64_payload(static_cast<std::uint64_t>(id)));
            if (!answer) {
                CORE_LOG(4, L"[framework] listen to '%.*ls' not confirmed by the service; kept locally",
                         static_cast<int>(name.size()), name.data());
            }
        }
        return v1::subscription(this, id);
    } catch (...) {
        return report_exception(L"exception in listen_event");
    }
}

// Removes the registration, waits for running topic callbacks, then tells the service. When it
// returns, the callback no longer runs, apart from the one that made this call.
void external_client_impl::unsubscribe(std::int64_t id) noexcept {
    try {
        const bool event = id < 0;
        std::wstring name;
        std::size_t left = 0;
        std::shared_ptr<std::atomic<std::int32_t>> in_progress;
        bool found = false;
        {
            std::unique_lock lock(registry_mutex_);
            for (name_entry& entry : event ? events_ : topics_) {
                auto match = std::find_if(entry.registrations.begin(), entry.registrations.end(),
                                          [&](const registration& r) { return r.id == id; });
                if (match == entry.registrations.end()) continue;
                // Kept before the erase, which destroys the registration and its reference to the
                // counter.
                in_progress = match->in_progress;
                // From here a task already queued for this id finds no match, so the counter can
                // no longer rise.
                entry.registrations.erase(match);
                name = entry.name;
                left = entry.registrations.size();
                found = true;
                break;
            }
        }
        // Listeners need no such wait: they run under a shared hold of registry_mutex_, so the
        // exclusive lock above was granted after they returned.
        if (found && !event) {
            // A callback may drop its own registration: it does not wait for itself.
            const std::int32_t allowed =
                current_callback.client == this && current_callback.id == id ? 1 : 0;
            // Called from its own callback with one more call running elsewhere, the counter is 2
            // and the loop waits until it is 1. From any other place it waits for 0.
            for (std::int32_t running = in_progress->load(); running > allowed; running = in_progress->load()) {
                in_progress->wait(running);
            }
        }
        if (left == 0) {
            // The payload is one byte that tells the two kinds of name apart: 1 for an event, 0
            // for a topic.
            const std::uint8_t flag[] = {static_cast<std::uint8_t>(event ? 1 : 0)};
            (void)send_request("unsubscribe", detail::client_unsubscribe, name, std::vector<std::uint8_t>(flag, flag + 1));
        }
    } catch (...) {
        report_exception(L"exception in unsubscribe");
    }
}

// The names stay on this side; the request itself carries two zero bytes.
v1::outcome<void> external_client_impl::register_for_setting_changes(std::span<const std::wstring_view> names) {
    try {
        CORE_LOG(6, L"[framework] registering for setting changes (%zu)", names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            CORE_LOG(6, L"[framework] registering for setting change (%zu/%zu) to '%.*ls'", i + 1, names.size(),
                     static_cast<int>(names[i].size()), names[i].data());
        }
        const std::uint8_t zero[] = {0, 0};
        auto answer = send_request("register_for_setting_changes", detail::client_register_settings, L"",
                                   std::vector<std::uint8_t>(zero, zero + 2));
        {
            std::unique_lock lock(registry_mutex_);
            // Replaces the earlier list instead of adding to it, and does so even if the service
            // answered with an error.
            watched_.assign(names.begin(), names.end());
        }
        if (!answer) return answer.error();
        return {};
    } catch (...) {
        return report_exception(L"exception in register_for_setting_changes");
    }
}

// Changes the local list without a request to the service. Adding a name that is there and
// removing one that is not both leave the list as it is.
void external_client_impl::watch_settings(std::span<const std::wstring_view> names, bool add) noexcept {
    try {
        std::unique_lock lock(registry_mutex_);
        for (std::wstring_view name : names) {
            auto found = std::find(watched_.begin(), watched_.end(), name);
            if (add && found == watched_.end()) watched_.emplace_back(name);
            if (!add && found != watched_.end()) watched_.erase(found);
        }
    } catch (...) {
        report_exception(L"exception in watch_settings");
    }
}

v1::outcome<void> external_client_impl::register_for_system_events(v1::system_event_handler* handler) {
    {
        std::unique_lock lock(registry_mutex_);
        // Set before the request, so that an event sent right after it finds the handler. The
        // pointer is not owned and must stay valid while it is registered.
        system_handler_ = handler;
    }
    const std::uint8_t zero[] = {0, 0};
    return send_for_nothing("register_for_system_events", detail::client_register_events, L"",
                            std::vector<std::uint8_t>(zero, zero + 2), L"exception in register_for_system_events");
}

// Requests read this value when they start waiting, so one already in progress keeps its old
// time-out.
void external_client_impl::set_default_timeout(std::int32_t milliseconds) { default_timeout_.exchange(milliseconds); }

void external_client_impl::set_thread_timeout(std::int32_t milliseconds) { thread_timeout = milliseconds; }

// The handler runs on the connection's thread. It must not make requests through this client,
// since that thread is the one that would have to send them.
void external_client_impl::set_disconnect_handler(std::function<void()> handler) {
    std::shared_lock lock(registry_mutex_);
    connection_->set_disconnect_handler(std::move(handler));
}

// Sends the wanted kind and passes the raw bytes of the answer to value. Errors and exceptions
// come back as framework error numbers.
std::int32_t external_client_impl::get_setting(const void*, std::wstring_view name, std::uint32_t kind,
                                               framework::v1::setting_value& value, std::int32_t) {
    try {
        detail::payload_writer writer;
        writer.u32(kind);
        auto answer = send_request("get setting", detail::client_get_setting, name, writer.bytes());
        if (!answer) return detail::to_framework_error(answer.error());
        const detail::com_work_result& result = answer.value();
        if (kind == framework::v1::setting_kind_none) return framework_error::invalid_argument;
        // Just these two kinds are compared with the kind of the answer; a text answer to a
        // request for a number is refused, not converted.
        if ((kind == framework::v1::setting_kind_uint64 || kind == framework::v1::setting_kind_text) &&
            kind != result.kind) {
            return framework_error::invalid_data;
        }
        // The client's own receiver decodes the bytes where they arrived; any other gets room to copy them into.
        if (auto* direct = dynamic_cast<detail::units_receiver*>(&value)) {
            // The bytes belong to the answer and end with it when this method returns.
            direct->take_bytes(result.bytes);
            return framework_error::success;
        }
        auto [room, size] = value.make_room(result.bytes.size());
        if (room != nullptr && !result.bytes.empty()) {
            // Copies the smaller of both sizes: an answer of 10 bytes in a room of 8 gives 8.
            std::memcpy(room, result.bytes.data(), std::min(size, result.bytes.size()));
        }
        return framework_error::success;
    } catch (...) {
        return detail::to_framework_error(report_exception(L"exception in get setting"));
    }
}

// The payload is the kind, the options, the length of the data and then the data. With 5 bytes of
// data that makes 4 + 8 + 8 + 5 = 25 bytes.
std::int32_t external_client_impl::set_setting(const void*, std::wstring_view name, std::uint32_t kind,
                                               std::uint64_t options, std::span<const std::uint8_t> data) {
    try {
        detail::payload_writer writer;
        writer.u32(kind);
        writer.u64(options);
        writer.u64(data.size());
        writer.raw(data);
        // A write whose caller gave up is not sent any more: it would land when nobody expects it.
        auto answer = send_request("set setting", detail::client_set_setting, name, writer.bytes(), true);
        if (!answer) return detail::to_framework_error(answer.error());
        return framework_error::success;
    } catch (...) {
        return detail::to_framework_error(report_exception(L"exception in set setting"));
    }
}

// Wraps the callable in a task and returns its id without waiting for it to run. Subscriber
// callbacks take this way too.
v1::outcome<std::uint64_t> external_client_impl::dispatch_async(std::function<void()> callable, std::string_view name) {
    // The pointer is null until the constructor has made the manager and again after the
    // destructor has dropped it.
    if (!tasks_) return to_error_code(framework_error::not_available);
    using task_type = task_impl<std::function<void()>>;
    void* memory = tasks_->allocate(sizeof(task_type), alignof(task_type));
    if (memory == nullptr) return to_error_code(framework_error::out_of_memory);
    // Built in place, in memory that came from the task manager; a plain delete would not match
    // that allocation.
    auto* task = new (memory) task_type(std::move(callable));
    // Records the same figures that allocate() was given, so the task carries the size and
    // alignment of its own memory.
    task->size = sizeof(task_type);
    task->alignment = alignof(task_type);
    std::uint64_t id = 0;
    const std::int32_t result = tasks_->add_task(task, &id, 0, name);
    if (result != framework_error::success) return to_error_code(result);
    return id;
}

// The id is for cancelling, the count for waiting; both must take in every task, or the destructor
// would miss one.
void external_client_impl::on_task_added(const void*, std::uint64_t id) {
    std::unique_lock lock(pending_mutex_);
    ++pending_count_;
    pending_tasks_.push_back(id);
}

void external_client_impl::on_task_started(const void*, std::uint64_t, std::uint64_t) {}

void external_client_impl::on_task_finished(const void*, std::uint64_t id, std::uint64_t, std::uint64_t) {
    // For the bookkeeping a finished task is the same as a cancelled one: its id goes and the
    // count falls.
    on_task_cancelled(nullptr, id);
}

void external_client_impl::on_task_cancelled(const void*, std::uint64_t id) {
    {
        std::unique_lock lock(pending_mutex_);
        std::erase(pending_tasks_, id);
    }
    // Falls after the id is gone. Reaching 0 releases cancel_pending_tasks(), which the destructor
    // may be waiting in.
    if (--pending_count_ <= 0) pending_count_.notify_all();
}

// Runs as a task, possibly long after the message came in. It searches by id again because the
// subscription may have been dropped since then.
void external_client_impl::run_subscriber_callback(std::int64_t id,
                                                   std::shared_ptr<std::atomic<std::int32_t>> in_progress,
                                                   const std::wstring& topic, const std::wstring& payload) {
    v1::topic_callback callback;
    {
        std::shared_lock lock(registry_mutex_);
        for (const name_entry& entry : topics_) {
            for (const registration& r : entry.registrations) {
                if (r.id == id) {
                    // A copy, so the function stays alive when the callback drops its own
                    // registration.
                    callback = r.topic;
                    // Raised under the shared lock in which the registration was found.
                    // unsubscribe() erases under the exclusive lock, so it either sees this call
                    // counted or has removed the registration before the search.
                    ++*r.in_progress;
                }
            }
        }
    }
    if (!callback) {
        CORE_LOG(6, L"[framework] subscriber callback skipped for cookie %lld (no matching subscription found)",
                 static_cast<long long>(id));
        return;
    }
    // Saved and put back, so that a callback started inside another one on the same thread does
    // not wipe out the outer one's mark.
    const running_callback previous = current_callback;
    current_callback = {this, id};
    try {
        // No lock is held here, so the callback may subscribe, unsubscribe or publish.
        callback(topic, payload);
    } catch (...) {
        // The exception stops here, because the counter must still fall; otherwise unsubscribe()
        // would wait forever.
        report_exception(L"exception in subscriber callback");
    }
    current_callback = previous;
    --*in_progress;
    in_progress->notify_all();
}

// Queues one task per registration and returns without waiting for the callbacks. A topic that was
// not registered here gives invalid_argument.
std::error_code external_client_impl::deliver_to_subscribers(std::wstring_view topic, std::wstring_view payload) {
    struct target {
        std::int64_t id;
        std::shared_ptr<std::atomic<std::int32_t>> in_progress;
    };
    std::vector<target> targets;
    {
        std::shared_lock lock(registry_mutex_);
        auto found = std::find_if(topics_.begin(), topics_.end(), [&](const name_entry& e) { return e.name == topic; });
        if (found == topics_.end()) return std::make_error_code(std::errc::invalid_argument);
        // Ids and counters are copied so that the tasks can be queued after the lock is released.
        for (const registration& r : found->registrations) targets.push_back({r.id, r.in_progress});
    }
    for (const target& t : targets) {
        // The task gets its own copies of topic and payload, because the views need not outlive
        // this call.
        auto queued = dispatch_async(
            [this, id = t.id, count = t.in_progress, topic = std::wstring(topic), payload = std::wstring(payload)] {
                run_subscriber_callback(id, count, topic, payload);
            },
            "external client subscriber callback");
        // The first failure ends the delivery. With three subscribers and a failure at the second,
        // the first still gets the message and the third does not.
        if (!queued) {
            return core_tech::v1::make_error(queued.error(), at(1311), L"adding task failed dispatch async");
        }
    }
    return {};
}

// Calls the listeners on the delivering thread under the shared lock. A listener must not call
// subscribe(), listen_event() or unsubscribe(), which need the same mutex exclusively, and must
// copy any data it wants to keep.
std::error_code external_client_impl::deliver_to_listeners(std::wstring_view name,
                                                           std::span<const v1::data_element> data) {
    std::shared_lock lock(registry_mutex_);
    auto found = std::find_if(events_.begin(), events_.end(), [&](const name_entry& e) { return e.name == name; });
    if (found == events_.end()) return std::make_error_code(std::errc::invalid_argument);
    for (const registration& r : found->registrations) {
        // An empty function is skipped, since calling it would throw bad_function_call and end the
        // delivery for the listeners after it.
        if (r.event) r.event(name, data);
    }
    return {};
}

}  // namespace ctp
