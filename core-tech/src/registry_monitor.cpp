#include "core_tech/registry_monitor.h"

#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/native_registry.h"
#include "core_tech/time_identity.h"
#include "Integration/core_log.h"
#include "platform/core/LastError.h"
#include "platform/native/Wait.h"
#include "platform/registry/RegistryChange.h"
#include "registry_monitor_wait.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace core_tech::v1::registry {

change_monitor::subscription::subscription(subscription&& other) noexcept
    : monitor_(other.monitor_), id_(std::exchange(other.id_, 0)) {}

change_monitor::subscription& change_monitor::subscription::operator=(subscription&& other) noexcept {
    if (this != &other) {
        reset();
        monitor_ = other.monitor_;
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

change_monitor::subscription::~subscription() { reset(); }

void change_monitor::subscription::reset() noexcept {
    if (id_ != 0 && monitor_ != nullptr) static_cast<void>(monitor_->unsubscribe(id_));
    id_ = 0;
}

namespace {

constexpr std::uint32_t notify_access = platform::KEY_QUERY_VALUE | platform::KEY_NOTIFY;   // 0x11
constexpr std::uint32_t error_no_token = 1008;

key_options notify_options() noexcept { return key_options{notify_access, 0, platform::OBJ_CASE_INSENSITIVE}; }

struct opened_key {
    unique_key key;
    std::size_t prefix_length = 0;
};

// The key itself or its nearest existing ancestor; only the root's own failure is an error.
outcome<opened_key> open_nearest(key_handle root, const std::wstring& path) {
    std::size_t length = path.size();
    while (length > 0) {
        auto opened = open_key(root, notify_options(), path.data(), length);
        if (opened.has_value()) return opened_key{std::move(opened.value()), length};
        const std::size_t cut = path.rfind(L'\\', length - 1);
        if (cut == std::wstring::npos) break;
        length = cut;
    }
    auto opened = open_key(root, notify_options(), L"", 0);
    if (!opened.has_value()) return opened.error();
    return opened_key{std::move(opened.value()), 0};
}

bool error_severity(platform::NTSTATUS status) noexcept {
    return (static_cast<std::uint32_t>(status) & 0xC0000000u) == 0xC0000000u;
}

struct watch_entry {
    change_monitor::callback on_change;
    std::wstring path;
    unique_key root;
    platform::UniqueFd event;
    std::unique_ptr<detail::registry_monitor_wait> wait;
    const std::atomic<bool>* stopping = nullptr;
    std::int64_t quiet_time_ms = 0;
    std::uint32_t filter = 0;
    bool watch_subtree = false;
    platform::UniqueFd token;
    std::shared_mutex lock;
    unique_key watched;
    std::size_t prefix_length = 0;
    std::uint32_t counter = 0;
    std::atomic<bool> aborted{false};
    std::atomic<bool> callback_running{false};

    std::uintptr_t id() const noexcept { return reinterpret_cast<std::uintptr_t>(wait.get()); }
    bool exists() const noexcept { return prefix_length == path.size(); }

    // Registers the notification on `key`: the subscribed filter on the key itself, subkey names on an ancestor.
    std::error_code register_notification(key_handle key, bool key_exists) const noexcept {
        platform::IoStatusBlock io;
        const std::uint32_t used_filter = key_exists ? filter : platform::REG_NOTIFY_CHANGE_NAME;
        const platform::NTSTATUS status = platform::NtNotifyChangeMultipleKeys(
            key, 0, nullptr, event.Get(), nullptr, nullptr, &io, used_filter | platform::REG_NOTIFY_THREAD_AGNOSTIC,
            key_exists && watch_subtree, nullptr, 0, true);
        if (error_severity(status)) return make_ntstatus_error(status);
        return {};
    }

    void finish(int count, const std::error_code& error) noexcept {
        aborted.store(true);
        try {
            static_cast<void>(on_change(count, error));
        } catch (...) {
            CORE_LOG(4, L"[core.registry] A registry watch's callback failed on its last change: %ls",
                     describe_current_exception().c_str());
        }
        try {
            static_cast<void>(on_change(0, make_generic_error(std::errc::interrupted)));
        } catch (...) {
            CORE_LOG(4, L"[core.registry] A registry watch's callback failed on its end: %ls",
                     describe_current_exception().c_str());
        }
    }

    // One pass; true asks for another.
    bool pass(bool timed_out, bool existed) {
        std::unique_lock exclusive(lock);
        if (aborted.load() || stopping->load()) {
            aborted.store(true);
            return false;
        }
        std::error_code rearm_error;
        std::error_code registration_error;
        bool now_exists = false;
        bool counted = false;
        if (token) {
            // Threads never impersonate here, so a subscriber's token cannot be put on a pool thread.
            rearm_error = make_generic_error(std::errc::permission_denied);
        } else {
            auto opened = open_nearest(root.get(), path);
            if (!opened.has_value()) {
                rearm_error = opened.error();
            } else {
                now_exists = opened.value().prefix_length == path.size();
                if (now_exists || existed) {
                    ++counter;
                    counted = true;
                }
                // Registered before the old key is closed, so no change falls between the two registrations.
                registration_error = register_notification(opened.value().key.get(), now_exists);
                watched = std::move(opened.value().key);
                prefix_length = opened.value().prefix_length;
            }
        }
        if (rearm_error) {
            const int count = static_cast<int>(counter);
            exclusive.unlock();
            finish(count, rearm_error);
            return false;
        }
        if (registration_error) {
            if (registration_error == registry_condition::deleted) {
                if (counted) --counter;
                return true;
            }
            const int count = static_cast<int>(counter);
            exclusive.unlock();
            finish(count, registration_error);
            return false;
        }
        if (timed_out && now_exists == existed && !callback_running.load()) {
            wait->set(event.Get(), std::nullopt);
            if (counter == 0) return false;
            const int count = static_cast<int>(counter);
            counter = 0;
            callback_running.store(true);
            exclusive.unlock();
            bool keep = true;
            std::error_code thrown;
            try {
                keep = on_change(count, success_code());
            } catch (...) {
                thrown = make_error_from_current_exception();
            }
            if (thrown) {
                finish(count, thrown);
            } else if (!keep) {
                aborted.store(true);
            }
            exclusive.lock();
            callback_running.store(false);
            callback_running.notify_all();
            return false;
        }
        wait->set(event.Get(), std::chrono::milliseconds(quiet_time_ms));
        return false;
    }

    void on_wait(std::uint32_t result) {
        if (aborted.load() || stopping->load()) {
            aborted.store(true);
            return;
        }
        const bool timed_out = result == platform::WAIT_TIMEOUT;
        bool existed = false;
        {
            std::shared_lock shared(lock);
            existed = exists();
        }
        while (pass(timed_out, existed)) {
        }
    }

    void stop() noexcept {
        // A pass still running may arm the wait again after it is disarmed here; the wait it arms then finds the
        // entry aborted and leaves at once, so nothing touches the wait once it is being destroyed.
        aborted.store(true);
        if (wait != nullptr) {
            wait->set(-1, std::nullopt);
            wait->wait_for_callbacks();
        }
        while (callback_running.load()) callback_running.wait(true);
        wait.reset();
        event.Reset();
        watched.reset();
    }
};

class change_monitor_impl final : public change_monitor {
public:
    explicit change_monitor_impl(std::shared_ptr<registry_monitor_clock> clock) : clock_(std::move(clock)) {}

    ~change_monitor_impl() override {
        stopping_.store(true);
        std::vector<std::unique_ptr<watch_entry>> entries;
        {
            std::scoped_lock lock(mutex_);
            for (auto& entry : watches_) entry->stop();
            entries = std::move(watches_);
        }
    }

    std::error_code unsubscribe(std::uintptr_t id) override {
        std::unique_ptr<watch_entry> removed;
        {
            std::scoped_lock lock(mutex_);
            auto found = std::find_if(watches_.begin(), watches_.end(),
                                      [&](const auto& entry) { return entry->id() == id && id != 0; });
            if (found == watches_.end()) return make_generic_error(std::errc::identifier_removed);
            (*found)->stop();
            removed = std::move(*found);
            watches_.erase(found);
        }
        return success_code();
    }

    outcome<subscription> subscribe(key_handle root, const wchar_t* path, std::size_t length, std::uint32_t filter,
                                    bool watch_subtree, std::int64_t quiet_time_ms, callback on_change) override {
        try {
            return subscribe_or_throw(root, path, length, filter, watch_subtree, quiet_time_ms, std::move(on_change));
        } catch (...) {
            return make_error_from_current_exception();
        }
    }

private:
    outcome<subscription> subscribe_or_throw(key_handle root, const wchar_t* path, std::size_t length,
                                             std::uint32_t filter, bool watch_subtree, std::int64_t quiet_time_ms,
                                             callback on_change) {
        if (stopping_.load()) return make_generic_error(std::errc::connection_refused);
        platform::UniqueFd token;
        if (auto duplicated = duplicate_current_thread_token(); duplicated.has_value()) {
            token = std::move(duplicated.value());
        } else if (duplicated.error() != make_win32_error(error_no_token)) {
            return duplicated.error();
        }
        auto reopened = open_key(root, notify_options(), L"", 0);
        if (!reopened.has_value()) return reopened.error();
        auto entry = std::make_unique<watch_entry>();
        entry->on_change = std::move(on_change);
        entry->path.assign(path != nullptr ? path : L"", path != nullptr ? length : 0);
        entry->root = std::move(reopened.value());
        auto nearest = open_nearest(entry->root.get(), entry->path);
        if (!nearest.has_value()) return nearest.error();
        entry->event = platform::CreateNotificationEvent();
        if (!entry->event) return make_win32_error(platform::GetLastError());
        entry->stopping = &stopping_;
        entry->quiet_time_ms = quiet_time_ms;
        entry->filter = filter;
        entry->watch_subtree = watch_subtree;
        entry->token = std::move(token);
        entry->watched = std::move(nearest.value().key);
        entry->prefix_length = std::min(entry->path.size(), nearest.value().prefix_length);
        watch_entry* raw = entry.get();
        entry->wait = std::make_unique<detail::registry_monitor_wait>(
            [raw](std::uint32_t result) { raw->on_wait(result); }, clock_);

        std::scoped_lock lock(mutex_);
        watches_.push_back(std::move(entry));
        if (stopping_.load()) return make_generic_error(std::errc::connection_refused);
        if (const std::error_code registered = raw->register_notification(raw->watched.get(), raw->exists())) {
            raw->stop();
            watches_.pop_back();
            return registered;
        }
        raw->wait->set(raw->event.Get(), std::nullopt);
        return subscription(this, raw->id());
    }

    const std::shared_ptr<registry_monitor_clock> clock_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::unique_ptr<watch_entry>> watches_;
};

}  // namespace

std::unique_ptr<change_monitor> make_change_monitor() {
    return make_change_monitor(make_steady_registry_monitor_clock());
}

std::unique_ptr<change_monitor> make_change_monitor(std::shared_ptr<registry_monitor_clock> clock) {
    return std::make_unique<change_monitor_impl>(std::move(clock));
}

}  // namespace core_tech::v1::registry
