/*
 * Runs tasks on a small pool of threads that grows as work queues up. add_task wraps a task in a
 * record and queues it under tasks_mutex_; a worker takes the front record, releases the lock and
 * passes it to run, which executes the task and tells the listeners. The count of idle workers,
 * kept under the same lock, decides whether another thread is started. Listeners have their own
 * mutex, which add_task takes while holding tasks_mutex_, so the two must not be locked in the
 * opposite order. Destruction lets the workers empty the queue before joining them.
 */
#include "roost-sdk/ctp/task_manager_impl.h"

#include "roost-sdk/ctp/framework_error.h"
#include "roost-sdk/ctp/scope_trace.h"

#include "Integration/core_log.h"
#include "core_tech/error_report.h"
#include "core_tech/fail_fast.h"
#include "core_tech/time_identity.h"
#include "platform/core/SystemInfo.h"
#include "platform/core/Thread.h"
#include "platform/native/ComApartment.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <string>

namespace ctp {
namespace {

constexpr const wchar_t* unnamed_task = L"fw: {unnamed task}";

// The COM apartment of the current thread, read before and after a task to see whether the task
// changed it.
struct apartment_reading {
    platform::HRESULT result = platform::S_OK;
    std::int32_t type = 0;
    std::int32_t qualifier = 0;
    bool operator==(const apartment_reading&) const = default;
};

apartment_reading read_apartment() noexcept {
    apartment_reading reading;
    reading.result = platform::CoGetApartmentType(&reading.type, &reading.qualifier);
    // Zeroed on failure so that two readings failing with the same code compare equal, as on a
    // thread where COM was not initialized.
    if (platform::Failed(reading.result)) reading.type = reading.qualifier = 0;
    return reading;
}

}  // namespace

void task_deleter::operator()(framework::v1::task* task) const noexcept {
    if (task == nullptr) return;
    // Size and alignment live in the task itself, so they are copied out before the destructor
    // ends its life; the memory is then given back to the manager.
    const std::size_t size = task->size;
    const std::size_t alignment = task->alignment;
    task->~task();
    manager->free(task, size, alignment);
}

std::size_t task_manager_impl::worker_count(unsigned hardware_threads) noexcept {
    // Two workers per hardware thread, kept between 4 and 8: 1 gives 4, 3 gives 6, 16 gives 8.
    return std::clamp<std::size_t>(2u * std::size_t{hardware_threads}, 4, 8);
}

std::wstring task_manager_impl::record_name(std::string_view name) {
    std::wstring result;
    // Keeps at most 31 bytes. Each byte above 0x7F becomes a space, so a two-byte UTF-8 letter
    // shows as two spaces.
    for (std::size_t i = 0; i < name.size() && i < 31; ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        result.push_back(byte > 0x7F ? L' ' : static_cast<wchar_t>(byte));
    }
    return result;
}

task_manager_impl::task_manager_impl(caller_info& callers, unsigned hardware_threads, clock now)
    : callers_(callers), now_(std::move(now)) {
    if (!now_) {
        now_ = [] {
            return core_tech::v1::interrupt_time_now(core_tech::v1::interrupt_time_precise |
                                                     core_tech::v1::interrupt_time_unbiased);
        };
    }
    worker_limit_ =
        worker_count(hardware_threads != 0 ? hardware_threads : platform::GetNativeSystemInfo().numberOfProcessors);
    workers_.reserve(worker_limit_);
}

// Call with tasks_mutex_ held exclusively. Starts at most one thread, and only when more tasks are
// queued than workers are idle: with 2 queued and 1 idle it starts one, with 1 and 1 it does not.
void task_manager_impl::start_worker_if_needed() {
    if (stop_ || std::size_t(queued_) <= idle_ || workers_.size() >= worker_limit_) return;
    const std::size_t index = workers_.size();
    try {
        workers_.emplace_back([this, index] { worker(index); });
        // A new thread counts as idle from here, before it first runs, so the next add_task does
        // not start another for the same task.
        ++idle_;
    } catch (...) {
        core_tech::v1::make_error_from_exception(
            std::current_exception(), core_tech::v1::error_location("task_manager", 147, L"task", 3, 4),
            L"exception in thread creation of task_manager_impl created %zu threads", workers_.size());
        // With other workers alive the failure is only recorded, since they will get to the task;
        // with none, add_task has to hear of it.
        if (workers_.empty()) throw;
    }
}

std::size_t task_manager_impl::started_workers() {
    std::shared_lock lock(tasks_mutex_);
    return workers_.size();
}

task_manager_impl::~task_manager_impl() {
    scope_trace trace("task", "destroy");
    {
        std::unique_lock lock(tasks_mutex_);
        // Set under the lock so that a worker that has just tested the wait condition cannot miss
        // the change and sleep on.
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    // Cleared here while the manager is still whole, because deleting a record's task calls back
    // into free.
    records_.clear();
}

void task_manager_impl::worker(std::size_t index) {
    const std::wstring name = L"fw: task_manager_" + std::to_wstring(index);
    platform::SetCurrentThreadDescription(name.c_str());
    CORE_LOG(6, L"[task] starting");
    try {
        bool ran = false;
        for (;;) {
            // Declared inside the loop, so each task is destroyed at the end of its round, outside
            // the lock and before the worker counts as idle again.
            record taken;
            int queued_left = 0;
            std::size_t records_left = 0;
            {
                std::unique_lock lock(tasks_mutex_);
                // Skipped in the first round, because start_worker_if_needed has already counted
                // this thread as idle.
                if (ran) ++idle_;
                wake_.wait(lock, [&] { return queued_ > 0 || stop_; });
                // A stop alone is not enough to leave: tasks still queued are run first.
                if (stop_ && queued_ == 0) {
                    CORE_LOG(6, L"[task] stopping");
                    return;
                }
                --idle_;
                ran = true;
                taken = std::move(records_.front());
                records_.pop_front();
                queued_left = --queued_;
                records_left = records_.size();
            }
            run(taken, queued_left, records_left);
            // run put the task's name on the thread; this puts the worker's own back.
            platform::SetCurrentThreadDescription(name.c_str());
        }
    } catch (...) {
        CORE_LOG(4, L"[task] error occured when starting task manager main");
    }
}

template <typename Notify>
void task_manager_impl::notify(const void* module, Notify&& notify_one) {
    // The lock is held while the listeners are called, so a listener must not call listen from a
    // callback: it would wait for this very lock. An entry with a null filter hears about every
    // module.
    std::shared_lock lock(listeners_mutex_);
    for (const listener_entry& entry : listeners_) {
        if (entry.filter == nullptr || entry.filter == module) notify_one(entry);
    }
}

void task_manager_impl::run(record& r, int queued_left, std::size_t records_left) {
    scope_trace trace("task", "execute");
    const wchar_t* name = r.name[0] != L'\0' ? r.name : unnamed_task;
    CORE_LOG(6, L"[task][0x%llx] %d/%zu executing '%ls' long = %d, priority = %d, source = 0x%p ('%.*ls')",
             static_cast<unsigned long long>(r.id), queued_left, records_left, name, r.is_long ? 1 : 0,
             static_cast<int>(r.priority), r.caller.module, static_cast<int>(r.caller.path.size()),
             r.caller.path.data());
    // Taken before the listeners are told, so the duration includes the time spent in
    // on_task_started.
    const std::uint64_t start = now_();
    notify(r.caller.module, [&](const listener_entry& e) { e.listener->on_task_started(r.caller.module, r.id, start); });
    platform::SetCurrentThreadDescription(name);
    const apartment_reading before = read_apartment();
    try {
        r.task->execute();
    } catch (...) {
        // Tasks catch their own failures; one that escapes ends the process, as an unhandled one would.
        core_tech::v1::fail_fast();
    }
    const std::uint64_t end = now_();
    // The thread is reused, so a task that leaves COM initialized or in another apartment would
    // change the ground for the next one; the process is ended instead.
    if (!(read_apartment() == before)) {
        CORE_LOG(4, L"[service] dirty COM state");
        core_tech::v1::fail_fast();
    }
    const std::uint64_t duration = end - start;
    if (took_too_long(duration)) {
        CORE_LOG(4, L"[task][0x%llx] warning task '%ls' took too long = %llums", static_cast<unsigned long long>(r.id),
                 r.name, static_cast<unsigned long long>(duration / 10'000));
    }
    notify(r.caller.module,
           [&](const listener_entry& e) { e.listener->on_task_finished(r.caller.module, r.id, end, duration); });
}

std::int32_t task_manager_impl::add_task(framework::v1::task* task, std::uint64_t* id, std::uint32_t flags,
                                         std::string_view name) {
    // Ownership passes at once, so the task is destroyed on failure too and the caller must not
    // touch it after the call.
    std::unique_ptr<framework::v1::task, task_deleter> owned(task, task_deleter{this});
    std::uint64_t new_id = 0;
    try {
        // Identifies the module by the address add_task returns to, so this must stay in add_task
        // itself; moved into a helper, it would find the helper's caller.
        const caller_record caller = callers_.module_of(__builtin_return_address(0));
        new_id = ++next_id_;
        record r;
        r.task = std::move(owned);
        r.id = new_id;
        // Flags 0x10002 mean a long task of priority 2. Both go into the record and the log;
        // workers take records from the front whatever their values.
        r.priority = flags & ~long_task_flag;
        r.is_long = (flags & long_task_flag) != 0;
        r.caller = caller;
        const std::wstring kept = record_name(name);
        std::copy(kept.begin(), kept.end(), r.name);
        CORE_LOG(6, L"[task][0x%llx] adding task '%ls' long = %d, priority = %d, source = 0x%p ('%.*ls')",
                 static_cast<unsigned long long>(new_id), r.name[0] != L'\0' ? r.name : unnamed_task,
                 r.is_long ? 1 : 0, static_cast<int>(r.priority), caller.module,
                 static_cast<int>(caller.path.size()), caller.path.data());
        {
            std::unique_lock lock(tasks_mutex_);
            records_.push_back(std::move(r));
            ++queued_;
            try {
                // Runs after the count was raised, because it compares queued_ with the idle
                // workers.
                start_worker_if_needed();
            } catch (...) {
                // No worker could start at all: the task is refused rather than left queued with none to run it.
                records_.pop_back();
                --queued_;
                throw;
            }
            // Told under tasks_mutex_, so no worker can take the task and report it started before
            // it is reported added. A listener must not add or cancel tasks from on_task_added,
            // which would lock the same mutex again.
            notify(caller.module, [&](const listener_entry& e) { e.listener->on_task_added(caller.module, new_id); });
        }
        wake_.notify_all();
        if (id != nullptr) *id = new_id;
        return framework_error::success;
    } catch (...) {
        core_tech::v1::make_error_from_exception(std::current_exception(),
                                                 core_tech::v1::error_location("task_manager", 234, L"task", 2, 4),
                                                 L"[0x%llx] failed to add task", static_cast<unsigned long long>(new_id));
        return framework_error::unknown_exception;
    }
}

std::int32_t task_manager_impl::cancel_task(std::uint64_t id) {
    // Declared outside the locked block so that the task's destructor runs after the lock is
    // released and the listeners are told.
    record removed;
    {
        std::unique_lock lock(tasks_mutex_);
        // Searches only the queue: a task that a worker has already taken is not found and runs to
        // its end.
        auto found = std::find_if(records_.begin(), records_.end(), [&](const record& r) { return r.id == id; });
        if (found == records_.end()) {
            CORE_LOG(6, L"[task][0x%llx] cancelling task failed -- no such task", static_cast<unsigned long long>(id));
            return framework_error::not_found;
        }
        removed = std::move(*found);
        records_.erase(found);
        --queued_;
    }
    CORE_LOG(6, L"[task][0x%llx] cancelling task", static_cast<unsigned long long>(id));
    notify(removed.caller.module, [&](const listener_entry& e) { e.listener->on_task_cancelled(e.filter, id); });
    return framework_error::success;
}

std::int32_t task_manager_impl::listen(framework::v1::task_listener* listener, bool add, const void* module_filter) {
    try {
        // Waits for notifications in progress, so once a removal returns no callback to that
        // listener is running or will start through the removed entries.
        std::unique_lock lock(listeners_mutex_);
        if (add) {
            listeners_.push_back({listener, module_filter});
            return framework_error::success;
        }
        // module_filter plays no part in a removal.
        const auto removed = std::erase_if(listeners_, [&](const listener_entry& e) { return e.listener == listener; });
        return removed == 0 ? framework_error::invalid_argument : framework_error::success;
    } catch (...) {
        core_tech::v1::make_error_from_exception(std::current_exception(),
                                                 core_tech::v1::error_location("task_manager", 308, L"task", 2, 4),
                                                 L"failed to add task listener");
        return framework_error::unknown_exception;
    }
}

// Returns null when memory runs out. The block must go back through free with the same alignment.
void* task_manager_impl::allocate(std::size_t size, std::size_t alignment) noexcept {
    return ::operator new(size, std::align_val_t(alignment), std::nothrow);
}

void task_manager_impl::free(void* memory, std::size_t, std::size_t alignment) noexcept {
    ::operator delete(memory, std::align_val_t(alignment));
}

}  // namespace ctp
