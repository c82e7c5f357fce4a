/*
 * Runs one named trace session: starts or attaches to it, stops, flushes and re-levels it, and has
 * old logs pruned. The constructor settles settings, identity, pruner and monitor; monitor events
 * then come back to the same object, where a disabled provider can lead to a restart on a worker
 * thread and a created file to a prune. Session operations take lock_, the worker and its future
 * have async_lock_, and atomic flags tell the event handlers of a start or stop under way.
 * Draining is final: later starts are skipped, except that legacy mode answers before that check.
 */
#include "etw-logging/etw-controller/etw_controller_impl.h"

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "core_tech/dynamic_api.h"
#include "core_tech/error_category.h"
#include "core_tech/file_helpers.h"
#include "core_tech/process_helpers.h"
#include "etw-logging/detail/global_settings_impl.h"
#include "etw-logging/detail/self_log.h"
#include "etw-logging/etw-controller/log_file_names.h"
#include "etw-logging/etw-controller/pruner_impl.h"
#include "etw-logging/etw-controller/pruner_noop.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/text/TextEncoding.h"
#include "platform/trace/TraceControl.h"
#include "platform/trace/TraceLogFolder.h"
#include "platform/trace/TraceSession.h"
#include "platform/trace/TraceTypes.h"

namespace etw_logging::v1::detail {
namespace {

using core_tech::v1::outcome;
using core_tech::v1::trace_session_id;

// This bit decides more than the file name: it also selects pruning by size instead of by count,
// and start_locked compares it with the mode of a running session.
constexpr std::uint32_t mode_new_file = 0x08;
constexpr std::uint32_t mode_hybrid_shutdown = 0x00800000;
constexpr std::uint32_t mode_cleared_bits = 0x00400000 | 0x00800000;
constexpr std::uint32_t win32_instance_not_found = 4201;
constexpr std::int64_t drain_async_timeout_ms = 10000;
constexpr auto pending_start_timeout = std::chrono::seconds(10);
constexpr auto running_start_probe = std::chrono::milliseconds(1);
constexpr std::uint64_t lock_timeout_ms = 15000;
constexpr std::uint64_t compression_wait_ms = 300000;

// The kernel's increment request says the same in its own status.
bool is_not_found(const std::error_code& error) noexcept {
    return error == core_tech::v1::make_win32_error(win32_instance_not_found) ||
           error == core_tech::v1::make_ntstatus_error(static_cast<std::uint32_t>(platform::trace::STATUS_WMI_INSTANCE_NOT_FOUND));
}

// Adds a slash only where one is missing: "/logs" and "/logs/" with "a.etl" both give
// "/logs/a.etl". An empty folder gives the bare name, not a path from the root.
std::wstring join_path(const std::wstring& folder, std::wstring_view name) {
    std::wstring path = folder;
    if (!path.empty() && path.back() != L'/') path.push_back(L'/');
    path.append(name);
    return path;
}

// Takes the ending off before a file name template is made from the rest: "trace.etl" gives
// "trace". The comparison is case-sensitive, so "trace.ETL" stays as it is.
std::wstring strip_etl(std::wstring_view name) {
    constexpr std::wstring_view suffix = L".etl";
    if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
        name.remove_suffix(suffix.size());
    }
    return std::wstring(name);
}

void name_current_thread(const wchar_t* name) noexcept {
    using core_tech::v1::detail::api_id;
    // The function is looked up at run time; where it is absent the thread simply stays unnamed.
    if (auto describe = core_tech::v1::detail::api_function<api_id::SetThreadDescription>()) describe(name);
}

// Lets wait_for_zero watch an atomic it knows nothing about. It holds a reference, so the atomic
// must outlive it; drain_with uses it as a temporary over a member.
class async_counter final : public core_tech::v1::detail::counter_interface {
public:
    explicit async_counter(const std::atomic<std::int64_t>& count) : count_(count) {}
    std::int64_t current_count() const override { return count_.load(); }

private:
    const std::atomic<std::int64_t>& count_;
};

}  // namespace

etw_controller_impl::etw_controller_impl(const session_settings& settings, const controller_identity& identity)
    : settings_(settings), caller_buffer_size_kb_(settings.buffer_size_kb), identity_(identity) {
    // 1. Global settings and the registry overrides.
    if (settings_.settings == nullptr) {
        // Owned and borrowed settings are both reached through global_, so later code need not
        // know which it has.
        owned_global_ = std::make_unique<global_settings_impl>();
        global_ = owned_global_.get();
    } else {
        global_ = settings_.settings;
    }
    // The buffer size as the caller gave it is passed separately, because settings_ may already
    // hold an overridden value when start_locked applies the overrides again.
    if (!settings_.fixed_settings) apply_registry_overrides(settings_, caller_buffer_size_kb_, *global_);

    // 2-3. Who we are, and what that allows.
    legacy_product_ = global_->is_legacy_product();
    const bool elevated = identity_.is_system || identity_.is_admin;
    // With a new file per roll-over, pruning goes by size, so the limit on the number of backups
    // is set to 0 before the pruner gets its copy.
    if (new_file_mode()) settings_.backup_count_limit = 0;
    // Without elevation or explicit permission both watches go off; step 7 then makes no monitor
    // of its own and step 6 picks the pruner that does nothing.
    if (!elevated && !settings_.prune_without_elevation) {
        settings_.watch_log_folder = false;
        settings_.watch_providers = false;
    }

    // 4. The log folder: made when missing, every folder on the way walked without following a link and checked,
    // and only trusted as a real folder of our own user.
    std::error_code created;
    if (!platform::OpenCheckedAbsoluteFolder(std::filesystem::path(platform::WideToUtf8(settings_.log_folder)),
                                             {true, 0755}, created)) {
        self_log(created, ETW_SELF_LOG_SITE(__LINE__, L"[etw] log folder '%ls' refused: a link or open folder on the way"),
                 settings_.log_folder.c_str());
        // Throwing is how the reason gets out: the factory turns this exception into a null
        // controller and its code into the refusal. Pruner and monitor do not exist yet, so there
        // is nothing to shut down.
        throw std::system_error(created, "log folder refused");
    }
    if (const int refused = platform::trace::CheckOwnLogFolder(platform::WideToUtf8(settings_.log_folder))) {
        self_log(std::error_code(refused, std::generic_category()),
                 ETW_SELF_LOG_SITE(__LINE__, L"[etw] log folder '%ls' refused: not a folder of this user"),
                 settings_.log_folder.c_str());
        throw std::system_error(refused, std::generic_category(), "log folder refused");
    }

    // 5. Provider entries.
    for (const platform::GUID& guid : settings_.providers) {
        core_tech::v1::trace_provider entry;
        entry.provider = guid;
        entry.level = settings_.provider_level;
        // All keyword bits are set in the "any" mask and none is demanded by the "all" mask, so
        // the level is what narrows the events.
        entry.match_any_keyword = ~std::uint64_t{0};
        entry.match_all_keyword = 0;
        entry.timeout = 0;
        entry.enable = true;
        providers_.push_back(entry);
    }

    // 6. Pruner.
    const bool legacy = settings_.legacy_mode == legacy_mode_legacy ||
                        (settings_.legacy_mode == legacy_mode_decide && legacy_product_);
    if (!elevated && !settings_.prune_without_elevation) {
        pruner_ = std::make_unique<pruner_noop>();
    } else if (legacy) {
        self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] legacy mode -- pruning disabled"));
        pruner_ = std::make_unique<pruner_noop>();
    } else {
        // The limits are copied into the record, so later changes to settings_ do not reach the
        // pruner this way; the global settings are shared by pointer.
        pruner_settings record;
        record.settings = global_;
        record.folder = settings_.log_folder;
        record.total_size_limit = settings_.total_size_limit;
        record.backup_count_limit = settings_.backup_count_limit;
        record.prune_interval = settings_.prune_interval_s;
        record.lock_timeout = lock_timeout_ms;
        record.compression_wait = compression_wait_ms;
        pruner_ = std::make_unique<pruner_impl>(std::move(record));
    }

    // 7. Monitor.
    static const platform::GUID monitored[] = {
        platform::trace::GuidFromString("{31a271dd-cd97-4656-a065-33d1e400fbef}").value(),
        platform::trace::GuidFromString("{fa26eeda-977a-4628-842a-c551c47dca14}").value()};
    // A monitor given by the caller wins over everything else, legacy mode included.
    if (settings_.session_monitor != nullptr) {
        monitor_ = settings_.session_monitor;
    } else if (settings_.watch_log_folder || settings_.watch_providers) {
        if (legacy) {
            self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] legacy mode -- monitor disabled"));
            monitor_ = this;
        } else {
            outcome<std::unique_ptr<monitor>> made =
                make_monitor(monitor_creation_record{monitored, std::size(monitored), settings_.log_folder});
            if (made) {
                owned_monitor_ = std::move(made).value();
                monitor_ = owned_monitor_.get();
            } else {
                self_log(made.error(), ETW_SELF_LOG_SITE(__LINE__, L"[etw] failed to create etw monitor, using fallback"));
                // The controller is itself a monitor whose start and add_sink do nothing. Using it
                // as the fallback keeps monitor_ from being null, so no caller has to test it. A
                // failed monitor costs the automatic reactions, not the controller.
                monitor_ = this;
            }
        }
    } else {
        monitor_ = this;
    }

    // 8. Watches on, with us as the sink.
    monitor_->start((settings_.watch_log_folder ? monitor_watch_folder : 0) |
                        (settings_.watch_providers ? monitor_watch_providers : 0),
                    true);
    monitor_->add_sink(this, true);
}

etw_controller_impl::~etw_controller_impl() {
    // The drain switches the monitor off first, so that no new restart is asked for, but its waits
    // have time limits and may end with a restart still running.
    drain_with(true);
    // A restart still running uses the pruner: it ends before the pruner goes, however long that takes.
    {
        std::scoped_lock lock(async_lock_);
        // Joining with async_lock_ held cannot deadlock on that lock: the worker runs start(),
        // which takes lock_ and not async_lock_.
        if (async_thread_.joinable()) async_thread_.join();
    }
    pruner_.reset();
    owned_monitor_.reset();
}

bool etw_controller_impl::new_file_mode() const noexcept { return (settings_.log_file_mode & mode_new_file) != 0; }

// An explicit mode overrides the product's own flag; only "decide" or an unknown value falls
// through to it.
bool etw_controller_impl::is_legacy() const noexcept {
    if (settings_.legacy_mode == legacy_mode_legacy) return true;
    if (settings_.legacy_mode == legacy_mode_not_legacy) return false;
    return legacy_product_;
}

outcome<bool> etw_controller_impl::query() {
    // Shared, because nothing is changed: queries may run side by side but wait for a start, stop
    // or update to end.
    std::shared_lock lock(lock_);
    const outcome<std::uint64_t> result = core_tech::v1::control_trace(
        trace_session_id::from_name(settings_.session_name), core_tech::v1::trace_control_query);
    if (result) {
        self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] session '%ls' is active"), settings_.session_name.c_str());
        return true;
    }
    // A missing session is an answer, not an error; other failures go back to the caller as their
    // code.
    if (is_not_found(result.error())) {
        self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] session '%ls' not found"), settings_.session_name.c_str());
        return false;
    }
    self_log(result.error(), ETW_SELF_LOG_SITE(__LINE__, L"[etw] failed to query session '%ls'"),
             settings_.session_name.c_str());
    return result.error();
}

outcome<bool> etw_controller_impl::start() {
    std::unique_lock lock(lock_);
    // Set for the whole start, because start_locked may stop a session with outdated settings.
    // on_provider_event would otherwise take that stop for an outside one and launch a second
    // start.
    starting_.store(true);
    stop_flag_.store(false);
    // Resets the flag on every way out, exceptions included. It is declared after the lock, so it
    // runs while the lock is still held.
    struct clear_starting {
        std::atomic<bool>& flag;
        ~clear_starting() { flag.store(false); }
    } clear{starting_};
    try {
        return start_locked();
    } catch (...) {
        self_log_exception(std::current_exception(),
                           ETW_SELF_LOG_SITE(__LINE__, L"[etw] failed to start session '%ls'"),
                           settings_.session_name.c_str());
        return false;
    }
}

// Expects lock_ to be held exclusively, since it rewrites settings_ and properties_.
outcome<bool> etw_controller_impl::start_locked() {
    // 1-2.
    const std::uint32_t count = ++start_count_;
    const bool legacy = is_legacy();
    // Both bits are removed from the configured mode, then one is put back for system or admin:
    // 0x00C00008 becomes 0x00000008, and 0x00800008 for an admin.
    std::uint32_t mode_flags = settings_.log_file_mode & ~mode_cleared_bits;
    if (identity_.is_system || identity_.is_admin) mode_flags |= mode_hybrid_shutdown;
    self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] %hs starting session '%ls' with mode flags = 0x%x (is_system %u is_admin %u is_legacy %u)"),
             legacy ? "*not* " : "", settings_.session_name.c_str(), mode_flags,
             static_cast<unsigned>(identity_.is_system), static_cast<unsigned>(identity_.is_admin),
             static_cast<unsigned>(legacy_product_));
    // 3.
    if (legacy) return true;
    // 4.
    if (count > 1 && !settings_.fixed_settings) apply_registry_overrides(settings_, caller_buffer_size_kb_, *global_);
    // 5.
    const std::wstring log_file = new_file_mode()
                                      ? join_path(settings_.log_folder,
                                                  make_log_file_name_template(strip_etl(settings_.log_file_name)))
                                      : join_path(settings_.log_folder, settings_.log_file_name);
    // 6.
    core_tech::v1::trace_settings trace;
    trace.session_guid = settings_.session_guid;
    trace.session_name = settings_.session_name;
    trace.log_file_name = log_file;
    trace.buffer_size_kb = settings_.buffer_size_kb;
    trace.maximum_file_size_mb = settings_.maximum_file_size_mb;
    trace.log_file_mode = mode_flags;
    trace.enable_flags = 0;
    // Only the pointer is handed over, so providers_ must not change while the trace is being
    // started; the exclusive lock sees to that.
    trace.providers = providers_.data();
    trace.provider_count = providers_.size();
    trace.create_log_folder = true;
    // Passed along for start_trace to run before a new session begins, so that logs already there
    // are dealt with first. It refers to the local log_file and must not be kept beyond this call.
    trace.before_start = [this, &log_file] {
        if (!pruner_) return;
        if (new_file_mode()) {
            self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] new session '%ls': switching to new file mode"),
                     settings_.session_name.c_str());
        } else {
            self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] new session '%ls': making backup and switching to circular mode"),
                     settings_.session_name.c_str());
        }
        pruner_->migrate(new_file_mode() ? prune_mode::by_size : prune_mode::by_count, log_file);
    };
    // 7.
    if (stop_source_.stop_requested()) {
        self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] stop requested; skipping start session '%ls'"),
                 settings_.session_name.c_str());
        return false;
    }
    // 8. Attach to a running session of the same name when its settings are the wanted ones.
    const trace_session_id by_name = trace_session_id::from_name(settings_.session_name);
    outcome<std::unique_ptr<core_tech::v1::trace_properties>> running = core_tech::v1::query_trace_properties(by_name);
    if (!running) {
        self_log(running.error(), ETW_SELF_LOG_SITE(__LINE__, L"[etw] session '%ls' not already running"),
                 settings_.session_name.c_str());
    } else {
        properties_ = std::move(running).value();
        // Attaching still enables the providers, since the process that started the session may
        // have asked for others or another level. A partial result is logged and accepted.
        const std::size_t enabled = core_tech::v1::enable_trace_providers(false, properties_->session_handle(),
                                                                          providers_.data(), providers_.size());
        if (enabled < providers_.size()) {
            self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] only enabled %zd/%zd providers for session '%ls'"),
                     enabled, providers_.size(), settings_.session_name.c_str());
        }
        self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] session '%ls' already running"),
                 settings_.session_name.c_str());
        const auto* block = properties_->properties();
        // Reduced to 0 or 1, so that other differing mode bits do not force a restart.
        const unsigned running_mode = (block->LogFileMode & mode_new_file) != 0 ? 1u : 0u;
        const unsigned wanted_mode = new_file_mode() ? 1u : 0u;
        // All three must match to keep the session: running with 64 KB buffers when 128 KB are
        // wanted leads to a stop and a new start. On a match properties_ stays set, so
        // has_session() is true although the answer is false.
        if (running_mode == wanted_mode && block->BufferSize == settings_.buffer_size_kb &&
            block->MaximumFileSize == settings_.maximum_file_size_mb) {
            return false;
        }
        self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] settings changes: mode (%u -> %u) buffer_size (%u -> %u) file_size (%u -> %u) -- stopping '%ls' trace"),
                 running_mode, wanted_mode, block->BufferSize, settings_.buffer_size_kb, block->MaximumFileSize,
                 settings_.maximum_file_size_mb, settings_.session_name.c_str());
        // A failed stop is logged but does not end the attempt; start_trace below then decides the
        // outcome.
        if (const std::error_code stopped = core_tech::v1::stop_trace(by_name)) {
            self_log(stopped, ETW_SELF_LOG_SITE(__LINE__, L"[etw] failed to stop '%ls' trace"),
                     settings_.session_name.c_str());
        }
    }
    // 9. The writer of a session started here keeps other users' records within the machine's limits.
    properties_.reset();
    // Set before start_trace, so the limits are in place when the session's writer begins.
    platform::trace::SetTraceForeignLimits(foreign_sender_limits(*global_));
    const outcome<std::uint64_t> started = core_tech::v1::start_trace(trace);
    if (!started) {
        self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] failed to start session '%ls'"),
                 settings_.session_name.c_str());
        return false;
    }
    self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] started session '%ls'"), settings_.session_name.c_str());
    properties_ = std::move(trace.properties);
    return true;
}

outcome<bool> etw_controller_impl::stop() {
    // Set before waiting for the lock, because the event handlers and launch_async_start read it
    // without taking lock_. start() clears it again.
    stop_flag_.store(true);
    std::unique_lock lock(lock_);
    const std::error_code error = core_tech::v1::stop_trace(trace_session_id::from_name(settings_.session_name));
    if (!error) {
        self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] stopped session '%ls'"), settings_.session_name.c_str());
        return true;
    }
    if (is_not_found(error)) {
        self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] no session to stop for '%ls'"),
                 settings_.session_name.c_str());
        return false;
    }
    self_log(error, ETW_SELF_LOG_SITE(__LINE__, L"[etw] failed to stop session '%ls'"),
             settings_.session_name.c_str());
    return error;
}

outcome<bool> etw_controller_impl::flush_or_increment(bool increment) {
    std::shared_lock lock(lock_);
    const trace_session_id by_name = trace_session_id::from_name(settings_.session_name);
    const int name_length = static_cast<int>(settings_.session_name.size());
    const wchar_t* name = settings_.session_name.data();
    // Shared by both operations, with the verb as text: "flush" with "ed" attached logs "flushed",
    // "increment" logs "incremented". Success gives true, a missing session false, anything else
    // the error.
    const auto report = [&](const char* operation, const outcome<std::uint64_t>& result) -> outcome<bool> {
        if (result) {
            self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] %hsed session '%.*ls'"), operation, name_length, name);
            return true;
        }
        if (is_not_found(result.error())) {
            self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] no session to %hs for '%.*ls'"), operation,
                     name_length, name);
            return false;
        }
        self_log(result.error(), ETW_SELF_LOG_SITE(__LINE__, L"[etw] failed to %hs session '%.*ls'"), operation,
                 name_length, name);
        return result.error();
    };
    std::error_code increment_error;
    if (increment) {
        const outcome<bool> incremented =
            report("increment", core_tech::v1::control_trace(by_name, core_tech::v1::trace_control_increment_file));
        // Kept aside, because the flush is still tried after a failed increment. A missing session
        // is not an error here and leaves this empty.
        if (!incremented) increment_error = incremented.error();
    }
    outcome<bool> flushed = report("flush", core_tech::v1::control_trace(by_name, core_tech::v1::trace_control_flush));
    // The increment error outranks the flush result, so a flush that worked cannot hide a failed
    // roll-over.
    if (increment_error) return increment_error;
    return flushed;
}

outcome<bool> etw_controller_impl::update(std::uint8_t level) {
    std::unique_lock lock(lock_);
    const bool changed = settings_.provider_level != level;
    settings_.provider_level = level;
    // The level is stored before the session is looked up, so it also holds for the next start
    // when no session runs now and an error is returned.
    for (core_tech::v1::trace_provider& entry : providers_) entry.level = level;
    outcome<std::unique_ptr<core_tech::v1::trace_properties>> running =
        core_tech::v1::query_trace_properties(trace_session_id::from_name(settings_.session_name));
    if (!running) {
        self_log(running.error(), ETW_SELF_LOG_SITE(__LINE__, L"[etw] failed to update session '%ls'"),
                 settings_.session_name.c_str());
        return running.error();
    }
    properties_ = std::move(running).value();
    // Sent even when the level is the same. The answer only tells whether the stored level
    // changed: 4 to 5 gives true, 5 to 5 false.
    core_tech::v1::enable_trace_providers(false, properties_->session_handle(), providers_.data(), providers_.size());
    return changed;
}

std::uint8_t etw_controller_impl::level() const {
    std::shared_lock lock(lock_);
    return settings_.provider_level;
}

std::error_code etw_controller_impl::request_prune() {
    const std::uint32_t answer = pruner_->request_prune(new_file_mode() ? prune_mode::by_size : prune_mode::by_count);
    // Any answer but "scheduled" becomes the "try again" error, without telling the reasons apart.
    if (answer == prune_scheduled) return {};
    return core_tech::v1::make_generic_error(std::errc::resource_unavailable_try_again);
}

bool etw_controller_impl::has_session() const {
    std::shared_lock lock(lock_);
    // Answers from the properties held since the last attach, start or update; the system is not
    // asked, unlike in query().
    return properties_ != nullptr;
}

void etw_controller_impl::wait_pending() {
    std::shared_future<void> pending;
    {
        std::scoped_lock lock(async_lock_);
        // The future is copied under the lock and waited for outside it, so a long start does not
        // block launch_async_start. It is invalid when no restart was ever launched.
        pending = async_done_;
    }
    if (pending.valid()) pending.wait();
    pruner_->wait_pending();
}

void etw_controller_impl::drain() { drain_with(false); }

void etw_controller_impl::drain_with(bool destroying) {
    // Requested before the waits, so that handlers and starts not yet past their check give up and
    // the count of running restarts can fall to zero.
    stop_source_.request_stop();
    // Drain may be called by hand and again by the destructor; the monitor is detached only once,
    // while the waits below are repeated.
    if (!drained_) {
        drained_ = true;
        monitor_->start(monitor_watch_providers | monitor_watch_folder, false);
        monitor_->add_sink(this, false);
    }
    // This wait and the one on the future below have 10 seconds each, so a stuck restart can hold
    // a drain for about 20 seconds, besides the time the pruner takes to stop.
    if (!core_tech::v1::detail::wait_for_zero(async_counter(async_starts_), drain_async_timeout_ms)) {
        if (destroying) {
            self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] timeout waiting for async operations to complete for '%ls'"),
                     settings_.session_name.c_str());
        } else {
            self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] drain: timeout waiting for async operations on '%ls'"),
                     settings_.session_name.c_str());
        }
    }
    if (pruner_) pruner_->stop();
    std::scoped_lock lock(async_lock_);
    if (async_done_.valid() && async_done_.wait_for(pending_start_timeout) != std::future_status::ready) {
        self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] drain: timeout waiting for session start on '%ls'"),
                 settings_.session_name.c_str());
    }
}

int etw_controller_impl::start(int, bool) noexcept { return 0; }

void etw_controller_impl::add_sink(monitor_sink*, bool) noexcept {}

void etw_controller_impl::on_provider_event(const platform::GUID& provider, std::uint32_t is_enabled,
                                            std::uint8_t level, std::uint64_t match_any_keyword,
                                            std::uint64_t match_all_keyword) {
    if (stop_source_.stop_requested()) {
        self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] stop requested; skipping provider event for '%ls'"),
                 settings_.session_name.c_str());
        return;
    }
    bool ours = false;
    // The monitor may report providers that are not in our list; those are dropped before logging
    // and forwarding.
    for (const platform::GUID& guid : settings_.providers) ours = ours || guid == provider;
    if (!ours) return;
    // A GUID in braces is 36 characters plus 2, which leaves no room for a null; the format
    // therefore gets the length 38.
    char text[38];
    core_tech::v1::guid_to_string(provider, text);
    self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] detected ETW session event (%.*hs): code %u level %u match any:all 0x%llx:0x%llx for '%ls'"),
             38, text, is_enabled, static_cast<unsigned>(level), static_cast<unsigned long long>(match_any_keyword),
             static_cast<unsigned long long>(match_all_keyword), settings_.session_name.c_str());
    if (settings_.event_sink != nullptr && !stop_flag_.load()) {
        settings_.event_sink->on_provider_event(provider, is_enabled, level, match_any_keyword, match_all_keyword);
    }
    // Only a provider being disabled hints at a lost session. Nothing is done when watching is off
    // or when our own start is the likely cause.
    if (is_enabled != 0 || !settings_.watch_providers || starting_.load()) return;
    launch_async_start();
}

// The start runs on its own thread because it needs lock_ exclusively and may take long, which
// would hold up the monitor's callback. async_lock_ makes the checks and the launch one step, so
// two events cannot both start a worker.
void etw_controller_impl::launch_async_start() {
    std::scoped_lock lock(async_lock_);
    self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] attempting to restart ETW session '%ls' automatically (async)"),
             settings_.session_name.c_str());
    // A short wait tells whether the last restart is done. If not, this request is dropped rather
    // than queued.
    if (async_done_.valid() && async_done_.wait_for(running_start_probe) != std::future_status::ready) {
        self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] ETW session '%ls' is already being started; skipping auto restart"),
                 settings_.session_name.c_str());
        return;
    }
    if (stop_flag_.load()) {
        self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] stop_session flag is set; skipping auto restart of '%ls'"),
                 settings_.session_name.c_str());
        return;
    }
    if (stop_source_.stop_requested()) {
        self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] stop requested; skipping auto restart of '%ls'"),
                 settings_.session_name.c_str());
        return;
    }
    // Needed before the assignment below, because assigning to a joinable std::thread ends the
    // process.
    if (async_thread_.joinable()) async_thread_.join();  // finished: its future is ready
    // Counted before the thread exists, so a drain that begins in between already waits for it.
    ++async_starts_;
    // Shared with the worker, so the promise lives as long as either side needs it.
    auto done = std::make_shared<std::promise<void>>();
    async_done_ = done->get_future().share();
    try {
        async_thread_ = std::thread([this, done] {
            name_current_thread(L"etw: start session");
            try {
                (void)start();
            } catch (...) {
                self_log_exception(std::current_exception(),
                                   ETW_SELF_LOG_SITE(__LINE__, L"[etw] restarting ETW session '%ls' automatically"),
                                   settings_.session_name.c_str());
            }
            // Counted down before the promise is fulfilled: whoever sees the future ready also
            // finds this restart gone from the count.
            --async_starts_;
            done->set_value();
        });
    } catch (...) {
        // No thread was made, so its closing steps are done here; otherwise each later drain would
        // run into its time limits and each later restart be skipped as still running.
        --async_starts_;
        done->set_value();
        self_log_exception(std::current_exception(),
                           ETW_SELF_LOG_SITE(__LINE__, L"[etw] attempting to restart ETW session '%ls' automatically (async)"),
                           settings_.session_name.c_str());
    }
}

void etw_controller_impl::on_file_event(std::wstring_view directory, std::wstring_view file_name, bool created) {
    if (stop_source_.stop_requested()) {
        self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] stop requested; skipping file event for '%ls'"),
                 settings_.session_name.c_str());
        return;
    }
    self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] detected ETW file event: %hs '%.*ls%.*ls' for '%ls'"),
             created ? "created" : "deleted", static_cast<int>(directory.size()), directory.data(),
             static_cast<int>(file_name.size()), file_name.data(), settings_.session_name.c_str());
    // After a requested stop the event is logged but neither forwarded nor acted on.
    if (stop_flag_.load()) return;
    if (settings_.event_sink != nullptr) settings_.event_sink->on_file_event(directory, file_name, created);
    if (!created) return;
    // A new file means the session has rolled over, so the total size may now exceed the limit.
    // With a single file there is no such growth to react to.
    if (settings_.watch_log_folder && new_file_mode()) {
        self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] triggering automatic prune from '%ls'"),
                 settings_.session_name.c_str());
        pruner_->request_prune(prune_mode::by_size);
    }
    // The creation of a file also serves as the moment to check for losses; without a running
    // session there is nothing to compare.
    outcome<std::unique_ptr<core_tech::v1::trace_properties>> running =
        core_tech::v1::query_trace_properties(trace_session_id::from_name(settings_.session_name));
    if (!running) return;
    const auto* block = running.value()->properties();
    // Lost events and lost buffers are added into one figure, so it shows that something was lost
    // rather than how many records.
    const std::uint32_t lost = block->EventsLost + block->LogBuffersLost + block->RealTimeBuffersLost;
    // Stored whether higher or lower, so a new session that counts from zero resets the mark.
    // After 4, a total of 6 is logged as "lost 6 (was 4)", and a following 0 passes silently.
    const std::uint32_t was = lost_events_.exchange(lost);
    if (lost > was) {
        self_log({}, ETW_SELF_LOG_SITE(__LINE__, L"[etw] detected lost events for '%ls': lost %u (was %u)"),
                 settings_.session_name.c_str(), lost, was);
    }
}

}  // namespace etw_logging::v1::detail
