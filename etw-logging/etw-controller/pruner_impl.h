/*
 * Declares the working pruner and its settings. The class is both the pruner that callers see and
 * a default set of folder operations, so a caller may supply other operations and keep the
 * scheduling logic. Work runs in two slots, one for pruning and one for compression, each with its
 * own mutex. Both slots share one stop source, while the last prune time is shared by the whole
 * process.
 */
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "etw-logging/detail/global_settings.h"
#include "etw-logging/etw-controller/prune_operations.h"
#include "etw-logging/etw-controller/pruner.h"
#include "platform/filelock/FileLock.h"

namespace etw_logging::v1::detail {

inline constexpr std::uint64_t default_lock_timeout_ms = 15000;
// Five minutes: how long a prune lets a running compression finish before it goes ahead.
inline constexpr std::uint64_t default_compression_wait_ms = 300000;

struct pruner_settings {
    prune_operations* operations = nullptr;  // null: the pruner's own
    const global_settings* settings = nullptr;  // null: the pruner makes and owns one
    std::wstring folder;
    std::uint64_t total_size_limit = 0;  // bytes
    std::uint32_t backup_count_limit = 0;
    std::uint64_t prune_interval = 30;  // seconds
    std::uint64_t lock_timeout = default_lock_timeout_ms;
    std::uint64_t compression_wait = default_compression_wait_ms;
    // Waits after failed deletes of one file, in milliseconds.
    std::array<std::uint32_t, 5> delete_retry_waits{50, 100, 200, 500, 1000};
};

// The time of this process's last (or next allowed) prune, in units of the unbiased interrupt clock; shared by
// every pruner of the process.
extern std::atomic<std::uint64_t> process_last_prune_time;

// Not copyable, since its threads hold this pointer. The destructor stops and joins them, so no
// task outlives the object.
class pruner_impl final : public pruner, public prune_operations {
public:
    explicit pruner_impl(pruner_settings settings);
    ~pruner_impl() override;
    pruner_impl(const pruner_impl&) = delete;
    pruner_impl& operator=(const pruner_impl&) = delete;

    void wait_pending() override;
    void stop() override;
    void migrate(prune_mode mode, std::wstring_view path) override;
    std::uint32_t request_prune(prune_mode mode) override;

    std::uint64_t read_shared_prune_time() override;
    core_tech::v1::outcome<void> write_shared_prune_time(std::uint64_t time) override;
    std::vector<log_file_entry> enumerate_log_files(std::wstring_view folder, std::stop_token stop) override;
    std::error_code remove_file(std::wstring_view path) override;
    std::error_code rename_file(std::wstring_view from, std::wstring_view to) override;
    std::error_code backup_file(std::wstring_view path) override;
    std::error_code compress_folder(std::wstring_view folder, const compression_options& options) override;

private:
    using prune_function = void (pruner_impl::*)(std::stop_token);

    // One background task: its completion and its own thread, joined when replaced or at the end.
    struct task_slot {
        // Guards done and thread. The slot's methods do not lock it themselves; callers of running
        // and start hold it.
        std::mutex mutex;
        // Becomes ready when the work returns, which is slightly before the thread can be joined.
        std::shared_future<void> done;
        std::thread thread;
        bool running() const;
        void start(std::function<void()> work);
        void join();
    };

    class prune_lock;

    std::uint32_t schedule_prune(const char* mode_text, prune_function function);
    // Returns prune_scheduled when pruning may go ahead; otherwise it also copies the shared stamp
    // into the process's.
    std::uint32_t cross_process_check(std::uint64_t now);
    void start_compression();
    void run_prune(const char* mode_text, prune_function function);
    void prune_by_count(std::stop_token stop);
    void prune_by_size(std::stop_token stop);
    bool delete_oldest(const std::wstring& path, std::stop_token stop);
    void migrate_to_count(std::wstring_view path, std::stop_token stop);
    void migrate_to_size(std::wstring_view path, std::stop_token stop);
    std::uint64_t interval_units() const noexcept;

    // Filled only when no settings were passed; settings_ then points to it.
    std::unique_ptr<global_settings> owned_settings_;
    const global_settings* settings_;
    // Not owned. It is this object itself or the caller's, which must outlive the pruner because
    // the tasks use it.
    prune_operations* operations_;
    std::wstring folder_;
    std::uint64_t total_size_limit_;
    std::uint32_t backup_count_limit_;
    std::uint64_t prune_interval_;
    std::uint64_t lock_timeout_;
    std::uint64_t compression_wait_;
    std::array<std::uint32_t, 5> delete_retry_waits_;
    std::wstring lock_path_;
    // Serves the wait on the lock file, which takes an event and not a stop token.
    platform::ManualResetEvent stop_event_;
    std::stop_source stop_source_;
    task_slot prune_task_;
    task_slot compression_task_;
};

}  // namespace etw_logging::v1::detail
