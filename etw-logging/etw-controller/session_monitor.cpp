/*
 * Passes on two kinds of events to a list of sinks: trace sessions enabling or disabling the
 * providers, and files appearing in or leaving the log folder. start switches each source on or
 * off, and callbacks from the system then walk the sinks under a shared lock. One mutex puts start
 * and the destructor in sequence, and a second, shared one guards the lists. Registrations and the
 * folder watch are moved out under that lock but released after it, because releasing waits for
 * callbacks that need it.
 */
#include "etw-logging/etw-controller/session_monitor.h"

#include "core_tech/directory_monitor.h"
#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/file_helpers.h"
#include "etw-logging/detail/self_log.h"
#include "platform/core/Thread.h"
#include "platform/trace/TraceEventRegistration.h"
#include "platform/watch/DirectoryWatch.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

namespace etw_logging::v1 {
namespace {

using platform::trace::REGHANDLE;

class monitor_impl;

// The address of an entry is the context of its callback, so it must not move or die before
// EventUnregister has returned.
struct provider_registration {
    REGHANDLE handle = 0;   // 0 when the registration failed
    monitor_impl* owner = nullptr;
    platform::GUID provider;
};

class alignas(64) monitor_impl final : public monitor {
public:
    explicit monitor_impl(monitor_creation_record record)
        : providers_(record.providers), provider_count_(record.provider_count), folder_(std::move(record.log_folder)) {}

    ~monitor_impl() override {
        // Cleared before any lock is taken, so callbacks that arrive from here on return early and
        // do not reach the sinks.
        state_.store(0);
        std::scoped_lock update(update_mutex_);
        std::vector<provider_registration> registrations;
        std::unique_ptr<core_tech::v1::directory_monitor> directory;
        {
            std::unique_lock lock(state_lock_);
            sinks_.clear();
            registrations = std::move(registrations_);
            directory = std::move(directory_);
        }
        release(registrations, directory);
    }

    // Changes only the sources named in flags and leaves the other as it is, but returns the state
    // of both. Must not be called from a sink: the callback holds the state lock shared, and
    // taking it exclusively here would deadlock.
    int start(int flags, bool enable) noexcept override {
        std::scoped_lock update(update_mutex_);
        std::vector<provider_registration> registrations;
        std::unique_ptr<core_tech::v1::directory_monitor> directory;
        int state = 0;
        {
            std::unique_lock lock(state_lock_);
            if ((flags & monitor_watch_providers) != 0) {
                try {
                    if (enable) {
                        register_providers();
                    } else {
                        // Moving a vector hands over its buffer, so the entries keep their
                        // addresses and callbacks still running have a valid context.
                        registrations = std::move(registrations_);
                        registrations_.clear();
                    }
                } catch (...) {
                    // An exception skips the reset in register_providers. Left set, this thread's
                    // id would let its later callbacks walk the sinks without the lock.
                    registering_thread_.store(0);
                    self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] exception %hs provider_events"),
                             enable ? "enabling" : "disabling");
                }
            }
            if ((flags & monitor_watch_folder) != 0) {
                if (enable) {
                    start_folder_watch();
                } else {
                    directory = std::move(directory_);
                }
            }
            // The provider bit says that the list is not empty, not that each registration
            // succeeded. A failed folder watch leaves its bit clear, so the caller can tell from
            // the result.
            state = (registrations_.empty() ? 0 : monitor_watch_providers) |
                    (directory_ != nullptr ? monitor_watch_folder : 0);
            state_.store(state);
        }
        release(registrations, directory);
        return state;
    }

    // Adding a sink twice has no effect, and neither does removing an unknown one. Once a removal
    // returns, no callback on another thread is still using the sink, as the exclusive lock waits
    // for them; its owner may then destroy it. For the same reason a sink must not call this from
    // its own callback.
    void add_sink(monitor_sink* sink, bool add) noexcept override {
        std::unique_lock lock(state_lock_);
        const auto found = std::find(sinks_.begin(), sinks_.end(), sink);
        if (add) {
            if (found != sinks_.end()) return;
            try {
                sinks_.push_back(sink);
            } catch (const std::bad_alloc&) {
                // The caller is not told: the log entry is the only sign that the sink gets no
                // events.
                self_log(core_tech::v1::make_generic_error(std::errc::not_enough_memory),
                         ETW_SELF_LOG_SITE(__LINE__, L"[etw] failed to add a monitor sink"));
            }
        } else if (found != sinks_.end()) {
            sinks_.erase(found);
        }
    }

private:
    // Called with the state lock held exclusively, only while the list is empty.
    void register_providers() {
        if (!registrations_.empty()) return;
        registering_thread_.store(platform::GetCurrentThreadId());
        // Sized up front: the entries' addresses are the contexts the system calls back with.
        registrations_.reserve(provider_count_);
        // The list is complete before the first EventRegister call, so no entry is added while a
        // callback may already be reading one.
        for (std::size_t i = 0; i < provider_count_; ++i) {
            registrations_.push_back(provider_registration{0, this, providers_[i]});
        }
        for (provider_registration& entry : registrations_) {
            REGHANDLE handle = 0;
            const platform::DWORD status =
                platform::trace::EventRegister(&entry.provider, &enable_callback, &entry, &handle);
            if (status != platform::ERROR_SUCCESS) {
                // Has no room for a terminator after 38 characters, so the length is passed along
                // with the text.
                char text[38];
                core_tech::v1::guid_to_string(entry.provider, text);
                self_log(core_tech::v1::make_win32_error(status),
                         ETW_SELF_LOG_SITE(__LINE__, L"[etw] EventRegister failed for provider '%.*hs'"), 38, text);
                // The entry stays in the list with handle 0: the other providers are still
                // registered, and release skips it.
                continue;
            }
            entry.handle = handle;
        }
        registering_thread_.store(0);
    }

    // Called with the state lock held exclusively.
    void start_folder_watch() {
        if (directory_ != nullptr) return;
        auto made = core_tech::v1::make_directory_monitor(folder_);
        if (!made.has_value()) {
            self_log(made.error(), ETW_SELF_LOG_SITE(__LINE__, L"[etw] make_directory_monitor failed for '%ls'"),
                     folder_.c_str());
            return;
        }
        // Kept local until it has started. On a failed start it is destroyed here and directory_
        // stays null, so a later call can try again.
        std::unique_ptr<core_tech::v1::directory_monitor> directory = std::move(made.value());
        const std::error_code started = directory->start(
            [this](const std::uint32_t& action, const core_tech::v1::directory_change_event& event) {
                on_directory_change(action, event);
            },
            [](std::error_code error) {
                if (error.value() != 0) {
                    self_log(error, ETW_SELF_LOG_SITE(__LINE__, L"[etw] directory monitor reported stop error"));
                }
            });
        if (started) {
            self_log(started, ETW_SELF_LOG_SITE(__LINE__, L"[etw] directory monitor reported start error"));
            return;
        }
        directory_ = std::move(directory);
    }

    // Outside the state lock: both wait for callbacks that are still running, and those take it shared.
    static void release(std::vector<provider_registration>& registrations,
                        std::unique_ptr<core_tech::v1::directory_monitor>& directory) noexcept {
        for (const provider_registration& entry : registrations) {
            if (entry.handle == 0) continue;
            const platform::DWORD status = platform::trace::EventUnregister(entry.handle);
            if (status != platform::ERROR_SUCCESS) {
                self_log(core_tech::v1::make_win32_error(status),
                         ETW_SELF_LOG_SITE(__LINE__, L"[etw] EventUnregister 0x%llx failed"),
                         static_cast<unsigned long long>(entry.handle));
            }
        }
        // Only after the unregister calls, since callbacks read these entries until then.
        registrations.clear();
        directory.reset();
    }

    static void enable_callback(const platform::GUID*, std::uint32_t is_enabled, std::uint8_t level,
                                std::uint64_t match_any, std::uint64_t match_all,
                                platform::trace::EVENT_FILTER_DESCRIPTOR*, void* context) {
        if (context == nullptr) return;
        const auto* entry = static_cast<const provider_registration*>(context);
        monitor_impl* self = entry->owner;
        // start sets this bit only once registration is over, so a callback that comes earlier is
        // dropped here.
        if ((self->state_.load() & monitor_watch_providers) == 0) return;
        self->for_each_sink([&](monitor_sink* sink) {
            sink->on_provider_event(entry->provider, is_enabled, level, match_any, match_all);
        });
    }

    void on_directory_change(std::uint32_t action, const core_tech::v1::directory_change_event& event) {
        // Other actions, such as a change to a file's contents, do not reach the sinks.
        if (action != platform::FILE_ACTION_ADDED && action != platform::FILE_ACTION_REMOVED) return;
        if ((state_.load() & monitor_watch_folder) == 0) return;
        for_each_sink([&](monitor_sink* sink) {
            sink->on_file_event(event.directory, event.file_name, action == platform::FILE_ACTION_ADDED);
        });
    }

    // Calls the sinks with the lock held, which keeps a sink from being removed in the middle of
    // its call. A slow sink therefore holds up start and add_sink.
    template <typename Call>
    void for_each_sink(Call&& call) {
        // The registering thread already holds the state lock exclusively.
        if (registering_thread_.load() == platform::GetCurrentThreadId()) {
            for (monitor_sink* sink : sinks_) call(sink);
            return;
        }
        // Shared, so callbacks on several threads can run at once, and a sink must cope with
        // parallel calls.
        std::shared_lock lock(state_lock_);
        for (monitor_sink* sink : sinks_) call(sink);
    }

    // The array is not copied and is read again each time the providers are enabled, so it must
    // outlive the monitor.
    const platform::GUID* const providers_;
    const std::size_t provider_count_;
    const std::wstring folder_;
    // Taken before state_lock_ and kept through release, so a new start cannot overlap the
    // teardown of the previous one.
    std::mutex update_mutex_;
    std::shared_mutex state_lock_;
    // Not owned, and called without a null check.
    std::vector<monitor_sink*> sinks_;
    std::unique_ptr<core_tech::v1::directory_monitor> directory_;
    std::vector<provider_registration> registrations_;
    // The id of the thread inside register_providers, 0 at other times. std::shared_mutex is not
    // recursive, so that thread must not lock it again.
    alignas(64) std::atomic<std::uint32_t> registering_thread_{0};
    // Atomic so that callbacks can test it before they take any lock.
    alignas(64) std::atomic<int> state_{0};
};

}  // namespace

// Creates the monitor idle: nothing is watched until start is called. Exceptions, such as a failed
// allocation, come back as the outcome's error.
core_tech::v1::outcome<std::unique_ptr<monitor>> make_monitor(monitor_creation_record record) noexcept {
    try {
        return std::unique_ptr<monitor>(std::make_unique<monitor_impl>(std::move(record)));
    } catch (...) {
        return core_tech::v1::make_error_from_current_exception();
    }
}

}  // namespace etw_logging::v1
