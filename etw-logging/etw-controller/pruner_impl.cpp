/*
 * Limits the log folder by deleting old files on a background thread, and converts it between the
 * single-file and the rolling layout. A request first starts compression on its own thread, then
 * passes two time checks, one against this process's stamp and one against the stamp shared with
 * other processes, before the prune thread starts. That thread waits for the compression, takes
 * the folder lock and checks the shared stamp again before it deletes. File and stamp access goes
 * through operations_, which may be the pruner itself. Stopping is final: the stop source is never
 * renewed, so later requests start nothing.
 */
#include "etw-logging/etw-controller/pruner_impl.h"

#include <algorithm>
#include <chrono>
#include <regex>

#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/file_lock.h"
#include "core_tech/time_identity.h"
#include "etw-logging/detail/global_settings_impl.h"
#include "etw-logging/detail/self_log.h"
#include "etw-logging/etw-controller/log_file_names.h"
#include "etw-logging/etw-controller/log_file_operations.h"
#include "platform/core/Thread.h"
#include "platform/text/TextEncoding.h"
#include "platform/volume/DirectoryFiles.h"

namespace etw_logging::v1::detail {
namespace {

// Clock values count 100 ns units, so the default interval of 30 s is 300,000,000 units.
constexpr std::uint64_t units_per_second = 10'000'000;
constexpr std::uint64_t units_per_millisecond = 10'000;
constexpr std::uint64_t small_file_bytes = 4096;
constexpr std::uint64_t stopping_compression_wait_ms = 5000;
constexpr std::int64_t compression_minimum_age_seconds = 60;

// Every change to the folder by this process happens under this lock (and the lock file for other processes).
std::mutex prune_lock_guard;

std::uint64_t clock_now() noexcept { return core_tech::v1::unbiased_clock_now().count(); }

// Used on unsigned times cast to signed: one with the top bit set arrives negative and becomes 0
// instead of a time in the far future.
std::uint64_t not_negative(std::int64_t value) noexcept { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

int length_of(std::wstring_view text) noexcept { return static_cast<int>(text.size()); }

// Names the task thread for its life.
class thread_description {
public:
    explicit thread_description(const wchar_t* name) noexcept { (void)platform::SetCurrentThreadDescription(name); }
    ~thread_description() { (void)platform::SetCurrentThreadDescription(L""); }
    thread_description(const thread_description&) = delete;
    thread_description& operator=(const thread_description&) = delete;
};

// False when a stop request ended the wait.
bool wait_or_stop(std::stop_token stop, std::uint32_t milliseconds) {
    std::mutex mutex;
    // Nothing notifies this condition and its predicate is constantly false, so a spurious wake-up
    // does not end the wait; only the timeout or the stop token does.
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    (void)wake.wait_for(lock, stop, std::chrono::milliseconds(milliseconds), [] { return false; });
    return !stop.stop_requested();
}

}  // namespace

std::atomic<std::uint64_t> process_last_prune_time{0};

// prune_lock_guard, then the lock file when it can be had; "-- continuing" without it.
class pruner_impl::prune_lock {
public:
    prune_lock(const std::wstring& folder, const std::wstring& path, std::uint64_t timeout, int stop_event)
        : guard_(prune_lock_guard) {
        // No lock file is made in a folder that is a link or belongs to someone else.
        int error = 0;
        // A folder that cannot be opened yields an outcome holding its error, so this case and a
        // failed lock request meet in the one check below. request_ then stays null and the object
        // holds the process's mutex alone.
        auto request = platform::OpenOwnedFolder(platform::WideToUtf8(folder), error).Get() < 0
                           ? core_tech::v1::outcome<std::unique_ptr<core_tech::v1::lock_file_request>>(
                                 std::error_code(error, std::system_category()))
                           : core_tech::v1::make_lock_file_request(path, {timeout, true});
        if (!request) {
            self_log(request.error(), ETW_SELF_LOG_SITE(402, L"[etw] failed to create file lock for pruning -- continuing"));
            return;
        }
        request_ = std::move(request.value());
        if (const std::error_code error = request_->wait(stop_event)) {
            self_log(error, ETW_SELF_LOG_SITE(409, L"[etw] failed to wait on file lock for pruning -- continuing"));
        }
    }

private:
    // Destroyed in reverse: the file lock goes first, then the process's guard.
    std::unique_lock<std::mutex> guard_;
    std::unique_ptr<core_tech::v1::lock_file_request> request_;
};

// A slot that was never started has no valid future and counts as idle. The zero wait asks for the
// state without blocking. The caller holds the slot's mutex.
bool pruner_impl::task_slot::running() const {
    return done.valid() && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// Callers check running() first, so the join only waits for a finished thread to exit; assigning
// to a std::thread that is still joinable would terminate the process.
void pruner_impl::task_slot::start(std::function<void()> work) {
    join();
    std::promise<void> finished;
    std::shared_future<void> future = finished.get_future().share();
    thread = std::thread([finished = std::move(finished), work = std::move(work)]() mutable {
        work();
        finished.set_value();
    });
    // Set last: if the thread cannot be made, the exception leaves the earlier future in place and
    // no one waits for work that never began.
    done = std::move(future);
}

void pruner_impl::task_slot::join() {
    if (thread.joinable()) thread.join();
}

pruner_impl::pruner_impl(pruner_settings settings)
    : settings_(settings.settings),
      operations_(settings.operations != nullptr ? settings.operations : this),
      folder_(std::move(settings.folder)),
      total_size_limit_(settings.total_size_limit),
      backup_count_limit_(settings.backup_count_limit),
      prune_interval_(settings.prune_interval),
      lock_timeout_(settings.lock_timeout),
      compression_wait_(settings.compression_wait),
      delete_retry_waits_(settings.delete_retry_waits) {
    // This has to come before the stamp is read below: when operations_ is this object, that read
    // goes through settings_.
    if (settings_ == nullptr) {
        owned_settings_ = std::make_unique<global_settings_impl>(0);
        settings_ = owned_settings_.get();
    }
    lock_path_ = folder_;
    if (lock_path_.empty() || lock_path_.back() != L'/') lock_path_ += L'/';
    lock_path_ += L"etw.lock";

    const std::uint64_t now = clock_now();
    const std::uint64_t shared = operations_->read_shared_prune_time();
    // The latest stamp a prune started now would write, one interval ahead. A shared stamp beyond
    // it is cut back to it, so that a wrong value cannot hold off this process's prunes for long.
    const std::uint64_t limit = not_negative(static_cast<std::int64_t>(now + interval_units()));
    std::uint64_t initial = shared;
    if (shared > limit) {
        self_log({}, ETW_SELF_LOG_SITE(160, L"[etw] shared timestamp is too far in the future %llu > %llu (%llu)"),
                 static_cast<unsigned long long>(shared), static_cast<unsigned long long>(now),
                 static_cast<unsigned long long>(limit));
        initial = limit;
    } else if (shared == 0) {
        self_log({}, ETW_SELF_LOG_SITE(166, L"[etw] shared timestamp is zero, initializing to %llu"),
                 static_cast<unsigned long long>(now));
        // Without a shared stamp the process counts as having just pruned, so its first prune
        // waits for one interval to pass.
        initial = now;
    }
    // Replaces the value for the whole process, including for pruners that already exist.
    process_last_prune_time.store(initial);
}

// stop() waits for the futures, but a task sets its future shortly before its thread ends. The
// joins cover that gap, as destroying a joinable std::thread terminates the process.
pruner_impl::~pruner_impl() {
    self_log({}, ETW_SELF_LOG_SITE(180, L"[etw] tearing down pruner"));
    stop();
    prune_task_.join();
    compression_task_.join();
}

std::uint64_t pruner_impl::interval_units() const noexcept { return prune_interval_ * units_per_second; }

// The slots are locked one after the other. Holding the compression slot's mutex while waiting for
// the prune would deadlock, because run_prune takes that mutex. Each slot stays locked during its
// wait, so a request made meanwhile blocks.
void pruner_impl::wait_pending() {
    {
        std::scoped_lock lock(prune_task_.mutex);
        if (prune_task_.done.valid()) prune_task_.done.wait();
    }
    std::scoped_lock lock(compression_task_.mutex);
    if (compression_task_.done.valid()) compression_task_.done.wait();
}

// The event reaches the wait for the file lock, the stop token the loops, the delete retries and
// the compression. Both are set before waiting, so that the tasks can see the request while this
// call blocks.
void pruner_impl::stop() {
    stop_event_.Set();
    stop_source_.request_stop();
    wait_pending();
}

// Running tasks finish first, then the lock is taken. Nothing is thrown to the caller: a failure
// is only logged and may leave the folder partly converted.
void pruner_impl::migrate(prune_mode mode, std::wstring_view path) {
    wait_pending();
    try {
        prune_lock lock(folder_, lock_path_, lock_timeout_, stop_event_.Get());
        if (mode == prune_mode::by_count) {
            migrate_to_count(path, stop_source_.get_token());
        } else if (mode == prune_mode::by_size) {
            migrate_to_size(path, stop_source_.get_token());
        }
    } catch (...) {
        self_log(core_tech::v1::make_error_from_current_exception(),
                 ETW_SELF_LOG_SITE(230, L"[etw] migration failed for '%.*ls'"), length_of(path), path.data());
    }
}

void pruner_impl::migrate_to_count(std::wstring_view path, std::stop_token stop) {
    try {
        if (const std::error_code error = operations_->backup_file(path)) {
            self_log(error, ETW_SELF_LOG_SITE(250, L"[etw] failed to create backup of '%.*ls'"), length_of(path),
                     path.data());
        }
        const path_parts reference = split_path(path);
        const std::wstring stem(reference.stem());
        const std::wstring parent(reference.parent);
        const std::wregex& pattern = log_file_name_pattern();
        for (const auto& entry : operations_->enumerate_log_files(parent, stop)) {
            if (stop.stop_requested()) {
                self_log({}, ETW_SELF_LOG_SITE(262, L"[etw] migrate to count cancelled"));
                break;
            }
            const path_parts parts = split_path(entry.path);
            const std::wstring name(parts.name);
            std::wsmatch match;
            // Leaves alone both names outside the pattern and rolling files that belong to another
            // stem in the same folder.
            if (!std::regex_match(name, match, pattern) || match[1].str() != stem) continue;
            (void)operations_->rename_file(entry.path,
                                           std::wstring(parts.parent) + std::wstring(parts.stem()) + L".bak");
        }
    } catch (...) {
        self_log(core_tech::v1::make_error_from_current_exception(),
                 ETW_SELF_LOG_SITE(275, L"[etw] migration (to count) failed for '%ls'"), std::wstring(path).c_str());
    }
}

// Gives the backups and the plain .etl file rolling names, built from the stem and time text of
// the template. If the template itself does not fit the name pattern, nothing is renamed.
void pruner_impl::migrate_to_size(std::wstring_view path, std::stop_token stop) {
    try {
        std::wstring current(path);
        if (current.size() > 1) {
            const std::size_t marker = current.find(L"%d");
            // The name pattern is meant for real file names, so the first %d is filled in with 0
            // before matching: a%d.etl becomes a0.etl.
            if (marker != std::wstring::npos) current.replace(marker, 2, L"0");
        }
        const path_parts reference = split_path(current);
        const std::wstring name(reference.name);
        std::wsmatch match;
        if (!std::regex_match(name, match, log_file_name_pattern())) return;
        const std::wstring stem = match[1].str();
        const std::wstring time_text = match[2].str();

        std::vector<log_file_entry> entries = operations_->enumerate_log_files(std::wstring(reference.parent), stop);
        // Oldest first, so that the index added below grows with age order and older files get the
        // lower sequence numbers.
        std::stable_sort(entries.begin(), entries.end(), [](const log_file_entry& a, const log_file_entry& b) {
            return a.creation_time < b.creation_time;
        });
        int index = 0;
        for (const auto& entry : entries) {
            if (stop.stop_requested()) {
                self_log({}, ETW_SELF_LOG_SITE(300, L"[etw] migrate to total size cancelled"));
                break;
            }
            const path_parts parts = split_path(entry.path);
            // A .bak file counts whatever its stem, an .etl file only when its whole stem equals
            // the template's.
            const bool qualifies = parts.extension == L".bak" || (parts.extension == L".etl" && parts.stem() == stem);
            if (!qualifies) continue;
            // Adding the index keeps files with equal creation times apart: two made at 1000 get
            // ids 1000 and 1001, with sequences 1 and 2. The mask keeps the low 48 bits.
            const std::uint64_t sort_id = (entry.creation_time + static_cast<std::uint64_t>(index)) & 0xFFFFFFFFFFFFULL;
            (void)operations_->rename_file(entry.path,
                                           make_migration_name(parts.parent, stem, time_text, sort_id, index + 1));
            // Counts qualifying files only, and moves on even if the rename failed, so no index is
            // used twice.
            ++index;
        }
    } catch (...) {
        self_log(core_tech::v1::make_error_from_current_exception(),
                 ETW_SELF_LOG_SITE(315, L"[etw] migration (to total size) failed for '%ls'"),
                 std::wstring(path).c_str());
    }
}

// Compression starts before the prune is scheduled, so that run_prune can find it running and wait
// for it. It starts even when the prune is then refused as too soon or for a bad mode.
std::uint32_t pruner_impl::request_prune(prune_mode mode) {
    try {
        start_compression();
        if (mode == prune_mode::by_count) return schedule_prune("by count", &pruner_impl::prune_by_count);
        if (mode == prune_mode::by_size) return schedule_prune("by size", &pruner_impl::prune_by_size);
        return prune_bad_mode;
    } catch (const std::system_error&) {
        // No thread could be made for a task.
        throw std::system_error(core_tech::v1::make_generic_error(std::errc::resource_unavailable_try_again));
    }
}

void pruner_impl::start_compression() {
    std::scoped_lock lock(compression_task_.mutex);
    // Checked under the slot's mutex, which wait_pending also takes. Once stop() has asked for the
    // stop and passed this slot, no new compression can appear behind it.
    if (stop_source_.stop_requested()) return;
    if (compression_task_.running()) {
        self_log({}, ETW_SELF_LOG_SITE(340, L"[etw] enable compression already running async"));
        return;
    }
    compression_task_.start([this, stop = stop_source_.get_token()] {
        thread_description name(L"etw: compress");
        compression_options options;
        options.time_limit_ms = INT64_MAX;
        options.stop = stop;
        options.minimum_age_seconds = compression_minimum_age_seconds;
        (void)operations_->compress_folder(folder_, options);
    });
}

// Answers under the slot's mutex, so two requests to this pruner cannot both start a task. A
// request after stop() is answered as scheduled although nothing runs.
std::uint32_t pruner_impl::schedule_prune(const char* mode_text, prune_function function) {
    std::scoped_lock lock(prune_task_.mutex);
    if (stop_source_.stop_requested()) return prune_scheduled;
    const std::uint64_t now = clock_now();
    // Signed, because the stamp may lie ahead. With a 30 s interval, a prune at 100 s stores 130
    // s: a request at 120 s gives -10 s and is too soon, one at 160 s gives 30 s and passes.
    // Unsigned, the -10 s would look like a huge gap.
    const auto since_last = static_cast<std::int64_t>(now - process_last_prune_time.load());
    if (since_last < static_cast<std::int64_t>(interval_units())) {
        self_log({}, ETW_SELF_LOG_SITE(360, L"[etw] prune (%hs) aborted (too soon)"), mode_text);
        return prune_too_soon;
    }
    if (prune_task_.running()) {
        self_log({}, ETW_SELF_LOG_SITE(364, L"[etw] prune (%hs) already running"), mode_text);
        return prune_still_running;
    }
    // Stored before the check below, which replaces it with the shared stamp when another process
    // has pruned. If the prune goes ahead, run_prune publishes this value.
    process_last_prune_time.store(not_negative(static_cast<std::int64_t>(now + interval_units())));
    if (const std::uint32_t status = cross_process_check(now)) return status;
    self_log({}, ETW_SELF_LOG_SITE(372, L"[etw] prune (%hs) scheduled"), mode_text);
    prune_task_.start([this, mode_text, function] { run_prune(mode_text, function); });
    return prune_scheduled;
}

// Takes the distance to the shared stamp in either direction. With 30 s and a stamp of 130 s, a
// call at 110 s is 20 s away and refused, one at 160 s is 30 s away and allowed. A stamp far in
// the future is also far away, so it does not block pruning.
std::uint32_t pruner_impl::cross_process_check(std::uint64_t now) {
    const std::uint64_t shared = operations_->read_shared_prune_time();
    const std::uint64_t delta = shared > now ? shared - now : now - shared;
    const char sign = shared > now ? '+' : '-';
    if (delta / units_per_millisecond >= prune_interval_ * 1000) {
        self_log({}, ETW_SELF_LOG_SITE(385, L"[etw] time between last prune is greater than threshold (delta = %hc%llu)"),
                 sign, static_cast<unsigned long long>(delta / units_per_millisecond));
        return prune_scheduled;
    }
    self_log({}, ETW_SELF_LOG_SITE(390, L"[etw] recently pruned externally (delta = %hc%llu)"), sign,
             static_cast<unsigned long long>(delta / units_per_millisecond));
    process_last_prune_time.store(not_negative(static_cast<std::int64_t>(shared)));
    return prune_done_elsewhere;
}

// The body of the prune thread. It catches everything, since an exception leaving a std::thread's
// function terminates the process.
void pruner_impl::run_prune(const char* mode_text, prune_function function) {
    thread_description name(L"etw: prune");
    try {
        self_log({}, ETW_SELF_LOG_SITE(420, L"[etw] prune (%hs) started"), mode_text);
        {
            // Held during the wait too, so the future waited on cannot be replaced by a new
            // compression.
            std::scoped_lock lock(compression_task_.mutex);
            if (compression_task_.running()) {
                self_log({}, ETW_SELF_LOG_SITE(425, L"[etw] compression running -- waiting before pruning"));
                // Chosen once, on entry: 5 s if a stop was already requested, otherwise the
                // configured wait. When it runs out, the prune goes ahead beside the compression.
                const std::uint64_t wait =
                    stop_source_.stop_requested() ? stopping_compression_wait_ms : compression_wait_;
                const bool complete =
                    compression_task_.done.wait_for(std::chrono::milliseconds(wait)) == std::future_status::ready;
                self_log({}, ETW_SELF_LOG_SITE(430, L"[etw] compression %hs"),
                         complete ? "complete" : "timed out (continuing anyway)");
            }
        }
        {
            prune_lock lock(folder_, lock_path_, lock_timeout_, stop_event_.Get());
            // Asked again because another process may have pruned while this thread waited for the
            // compression or the lock.
            if (cross_process_check(clock_now()) != prune_scheduled) {
                // Fall through to the completion message below.
            } else {
                // The stamp is written before any file is deleted, so other processes already hold
                // back while this prune is under way. A value too large for the signed setting is
                // written as 0.
                const std::uint64_t next = process_last_prune_time.load();
                (void)operations_->write_shared_prune_time(next > INT64_MAX ? 0 : next);
                (this->*function)(stop_source_.get_token());
            }
        }
        self_log({}, ETW_SELF_LOG_SITE(450, L"[etw] prune (%hs) complete"), mode_text);
    } catch (...) {
        self_log(core_tech::v1::make_error_from_current_exception(),
                 ETW_SELF_LOG_SITE(455, L"[etw] async prune (%hs) failed with exception"), mode_text);
    }
}

// Sorts the backups newest first and removes from the back: with a limit of 3 and five backups,
// the two oldest go. A limit of 0 removes them all.
void pruner_impl::prune_by_count(std::stop_token stop) {
    std::vector<log_file_entry> entries = operations_->enumerate_log_files(folder_, stop);
    std::erase_if(entries, [](const log_file_entry& entry) {
        // The length test comes first because size() - 4 would wrap around for a shorter path. The
        // comparison is case sensitive.
        return entry.path.size() < 4 || entry.path.compare(entry.path.size() - 4, 4, L".bak") != 0;
    });
    std::stable_sort(entries.begin(), entries.end(), [](const log_file_entry& a, const log_file_entry& b) {
        return a.creation_time > b.creation_time;
    });
    while (entries.size() > backup_count_limit_) {
        if (stop.stop_requested()) {
            self_log({}, ETW_SELF_LOG_SITE(480, L"[etw] prune cancelled"));
            return;
        }
        (void)operations_->remove_file(entries.back().path);
        // Dropped from the list even if the delete failed, so the loop ends; such a file is met
        // again at the next prune.
        entries.pop_back();
    }
}

// Tries once per configured wait and pauses after each failure, the last one included: with the
// defaults, five tries and 1850 ms of pauses. False means the file was not deleted, whether the
// tries ran out or a stop came.
bool pruner_impl::delete_oldest(const std::wstring& path, std::stop_token stop) {
    for (std::uint32_t wait : delete_retry_waits_) {
        if (stop.stop_requested()) return false;
        if (!operations_->remove_file(path)) return true;
        if (!wait_or_stop(stop, wait)) return false;
    }
    return false;
}

// Deletes one file per round until the total fits the limit, a stop comes or no stem has two files
// left. In the last case the folder may stay above its limit.
void pruner_impl::prune_by_size(std::stop_token stop) {
    std::vector<log_file_entry> entries = operations_->enumerate_log_files(folder_, stop);
    // The inventory points into entries, so that vector must stay unchanged for as long as the
    // loop runs.
    log_file_inventory inventory = build_inventory(entries);
    std::uint64_t total = inventory.total;
    while (!stop.stop_requested()) {
        const bool within = total <= total_size_limit_;
        self_log({}, ETW_SELF_LOG_SITE(520, L"[etw] current allocated size (0x%llx) is %hs the configured max (0x%llx)%hs"),
                 static_cast<unsigned long long>(total), within ? "less than" : "more than",
                 static_cast<unsigned long long>(total_size_limit_), within ? " -- done" : "");
        if (within) return;
        log_file_group* chosen = nullptr;
        // Small files first, then the group whose oldest file is oldest; the newest file of a stem always stays.
        for (auto& group : inventory.groups) {
            // The first group in name order whose oldest file has at most 4096 bytes wins,
            // regardless of the ages in other groups.
            if (group.entries.size() >= 2 && group.entries.back()->size <= small_file_bytes) {
                chosen = &group;
                break;
            }
        }
        if (chosen == nullptr) {
            for (auto& group : inventory.groups) {
                if (group.entries.size() < 2) continue;
                // Compares sort ids across stems; on a tie the group that comes first by name is
                // kept.
                if (chosen == nullptr || group.entries.back()->sort_id < chosen->entries.back()->sort_id) chosen = &group;
            }
        }
        if (chosen == nullptr) return;
        const log_file_entry* oldest = chosen->entries.back();
        // Only a real delete lowers the total, so after a failure the loop goes on to further
        // files. The min keeps the unsigned total from wrapping below zero.
        if (delete_oldest(oldest->path, stop)) total -= std::min(total, oldest->size);
        // Taken off the list in either case, otherwise a file that cannot be deleted would be
        // chosen again each round.
        chosen->entries.pop_back();
    }
    self_log({}, ETW_SELF_LOG_SITE(545, L"[etw] prune cancelled"));
}

std::uint64_t pruner_impl::read_shared_prune_time() {
    const std::int64_t time = settings_->last_prune_time();
    return time < 0 ? 0 : static_cast<std::uint64_t>(time);
}

// Reports success in every case, as the setter's result is not looked at.
core_tech::v1::outcome<void> pruner_impl::write_shared_prune_time(std::uint64_t time) {
    settings_->set_last_prune_time(time > INT64_MAX ? 0 : static_cast<std::int64_t>(time));
    return {};
}

std::vector<log_file_entry> pruner_impl::enumerate_log_files(std::wstring_view folder, std::stop_token stop) {
    return etw_logging::v1::enumerate_log_files(folder, stop);
}

std::error_code pruner_impl::remove_file(std::wstring_view path) { return remove_log_file(path); }

std::error_code pruner_impl::rename_file(std::wstring_view from, std::wstring_view to) {
    return rename_log_file(from, to);
}

std::error_code pruner_impl::backup_file(std::wstring_view path) { return backup_log_file(path); }

std::error_code pruner_impl::compress_folder(std::wstring_view folder, const compression_options& options) {
    return enable_log_tree_compression(options, folder);
}

}  // namespace etw_logging::v1::detail
