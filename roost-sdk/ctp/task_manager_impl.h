#pragma once

#include "roost-sdk/ctp/task_manager.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace ctp {

// A task for a callable of no arguments.
template <typename Callable>
class task_impl final : public framework::v1::task {
public:
    explicit task_impl(Callable&& callable) : callable_(std::move(callable)) {}
    void execute() override { callable_(); }

private:
    Callable callable_;
};

class task_manager;

// Destroys a task and gives its memory back to the manager that made it.
struct task_deleter {
    task_manager* manager = nullptr;
    void operator()(framework::v1::task* task) const noexcept;
};

// Runs queued tasks in the order added on up to clamp(2 x hardware threads, 4, 8) workers, which drain the queue
// before they stop. A worker starts only when a task arrives that no idle worker can take, so a manager that is
// never given work costs no threads.
class task_manager_impl final : public task_manager {
public:
    using clock = std::function<std::uint64_t()>;
    static constexpr std::uint64_t first_id_base = 0x80000000ull;
    static constexpr std::uint64_t slow_task_limit = 2'000'000;  // 200 ms in 100-ns units

    // hardware_threads 0: the ones this process may run on. The clock gives 100-ns units (the unbiased interrupt time by default).
    explicit task_manager_impl(caller_info& callers, unsigned hardware_threads = 0, clock now = {});
    ~task_manager_impl() override;
    task_manager_impl(const task_manager_impl&) = delete;
    task_manager_impl& operator=(const task_manager_impl&) = delete;

    std::int32_t add_task(framework::v1::task* task, std::uint64_t* id, std::uint32_t flags,
                          std::string_view name) override;
    std::int32_t cancel_task(std::uint64_t id) override;
    std::int32_t listen(framework::v1::task_listener* listener, bool add, const void* module_filter) override;
    void* allocate(std::size_t size, std::size_t alignment) noexcept override;
    void free(void* memory, std::size_t size, std::size_t alignment) noexcept override;

    static std::size_t worker_count(unsigned hardware_threads) noexcept;
    // Whether a run that long earns the slow-task warning (exactly 200 ms does not).
    static bool took_too_long(std::uint64_t duration) noexcept { return duration > slow_task_limit; }
    // The name kept in a record: at most 31 characters, bytes above 0x7F as blanks.
    static std::wstring record_name(std::string_view name);
    // How many workers the manager may run; started_workers() says how many have started so far.
    std::size_t workers() const noexcept { return worker_limit_; }
    std::size_t started_workers();

private:
    struct record {
        std::unique_ptr<framework::v1::task, task_deleter> task;
        std::uint64_t id = 0;
        std::uint32_t priority = 0;
        caller_record caller;
        wchar_t name[32] = {};
        bool is_long = false;
    };
    struct listener_entry {
        framework::v1::task_listener* listener;
        const void* filter;
    };

    void worker(std::size_t index);
    // With tasks_mutex_ held: starts one more worker when a queued task has none idle to take it.
    void start_worker_if_needed();
    void run(record& r, int queued_left, std::size_t records_left);
    template <typename Notify>
    void notify(const void* module, Notify&& notify_one);

    caller_info& callers_;
    clock now_;
    std::atomic<std::uint64_t> next_id_{first_id_base};
    std::size_t worker_limit_ = 0;
    std::vector<std::thread> workers_;
    std::size_t idle_ = 0;  // started workers not running a task
    std::shared_mutex tasks_mutex_;
    std::condition_variable_any wake_;
    std::deque<record> records_;
    int queued_ = 0;
    bool stop_ = false;
    std::shared_mutex listeners_mutex_;
    std::vector<listener_entry> listeners_;
};

}  // namespace ctp
