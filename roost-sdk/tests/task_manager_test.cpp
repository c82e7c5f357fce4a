/*
 * Runs task_manager_impl through whole lifetimes. make_task builds a task in the manager's own
 * memory, add_task queues it, and worker threads started on demand run it. Where results are read
 * after an inner block, the block is there because the manager's destructor finishes queued work,
 * so counters and recorded events are then complete. Gates and latches hold workers at known
 * points when the state of the queue matters. Each test declares its caller_info_impl before the
 * manager, so it outlives the manager that refers to it.
 */
#include "roost-sdk/ctp/caller_info_impl.h"
#include "roost-sdk/ctp/framework_error.h"
#include "roost-sdk/ctp/task_manager_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <new>
#include <vector>

namespace task_manager_test {
namespace {

using ctp::task_manager_impl;

// Constructs the task in place in memory obtained from the manager that will run it, so a task
// must go to the same manager. Callables that capture by reference need their targets to live
// until the task has run.
template <typename Callable>
ctp::framework::v1::task* make_task(ctp::task_manager& manager, Callable callable) {
    using task_type = ctp::task_impl<Callable>;
    void* memory = manager.allocate(sizeof(task_type), alignof(task_type));
    auto* task = new (memory) task_type(std::move(callable));
    // The returned base pointer no longer tells the concrete type, so the size and alignment given
    // to allocate are recorded in the task itself.
    task->size = sizeof(task_type);
    task->alignment = alignof(task_type);
    return task;
}

// One listener call, with kind 'a' for added, 's' for started, 'f' for finished and 'c' for
// cancelled. The times that come with some calls are not kept here.
struct event {
    char kind;
    const void* module;
    std::uint64_t id;
};

// Keeps the calls in order of arrival. They can come from the thread that adds a task as well as
// from workers, so the list is guarded by a mutex.
class recording_listener final : public ctp::framework::v1::task_listener {
public:
    void on_task_added(const void* module, std::uint64_t id) override { add({'a', module, id}); }
    void on_task_started(const void* module, std::uint64_t id, std::uint64_t) override { add({'s', module, id}); }
    void on_task_finished(const void* module, std::uint64_t id, std::uint64_t, std::uint64_t duration) override {
        add({'f', module, id});
        last_duration = duration;
    }
    void on_task_cancelled(const void* module, std::uint64_t id) override { add({'c', module, id}); }

    // Returns a copy and does not clear the list, so a second call gives the same events again.
    std::vector<event> taken() {
        std::scoped_lock lock(mutex);
        return events;
    }
    // Holds the duration of the task that finished last. It is atomic because it is written
    // outside the mutex.
    std::atomic<std::uint64_t> last_duration{0};

private:
    void add(event e) {
        std::scoped_lock lock(mutex);
        events.push_back(e);
    }
    std::mutex mutex;
    std::vector<event> events;
};

// Holds workers inside tasks until released, so the queue's state can be looked at.
class gate {
public:
    // The flag is checked before sleeping, so a task that arrives after release passes straight
    // through. The gate does not close again.
    void wait() {
        std::unique_lock lock(mutex_);
        open_.wait(lock, [&] { return released_; });
    }
    void release() {
        {
            // The flag changes under the mutex, so a waiter cannot miss the wake-up between
            // testing the flag and going to sleep.
            std::scoped_lock lock(mutex_);
            released_ = true;
        }
        open_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable open_;
    bool released_ = false;
};

struct worker_case {
    unsigned hardware;
    std::size_t expected;
};

// One hardware thread doubles to 2 and is raised to 4, 3 give 6, and 16 double to 32 and are cut
// to 8.
TEST(task_manager, worker_count_is_twice_the_hardware_threads_between_four_and_eight) {
    for (const worker_case c : {worker_case{1, 4}, worker_case{2, 4}, worker_case{3, 6}, worker_case{4, 8},
                                worker_case{16, 8}}) {
        EXPECT_EQ(task_manager_impl::worker_count(c.hardware), c.expected) << c.hardware;
    }
    ctp::caller_info_impl callers;
    task_manager_impl manager(callers, 3);
    EXPECT_EQ(manager.workers(), 6u);
}

// Leaving the test destroys the manager, which has to end without waiting for a worker that was
// never started.
TEST(task_manager, a_manager_given_no_work_starts_no_worker_and_stops_cleanly) {
    ctp::caller_info_impl callers;
    task_manager_impl manager(callers, 4);
    EXPECT_EQ(manager.workers(), 8u);
    EXPECT_EQ(manager.started_workers(), 0u);
}

// Each held task occupies one worker, so every task that finds none idle starts one more, up to the count.
TEST(task_manager, workers_start_as_tasks_find_none_idle_and_never_beyond_the_count) {
    ctp::caller_info_impl callers;
    gate held;
    std::atomic<int> ran{0};
    {
        task_manager_impl manager(callers, 2);
        // Two hardware threads give four workers, which is why the latch counts four.
        std::latch all_busy(4);
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(manager.add_task(make_task(manager,
                                                 [&] {
                                                     all_busy.count_down();
                                                     held.wait();
                                                     ++ran;
                                                 }),
                                       nullptr, 0, "held"),
                      0);
            // The count is read right after add_task returns, so the new worker must be counted
            // within that call.
            EXPECT_EQ(manager.started_workers(), static_cast<std::size_t>(i + 1));
        }
        // From here on all four workers are inside held tasks, so the next three tasks can only
        // queue.
        all_busy.wait();
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(manager.add_task(make_task(manager, [&] { ++ran; }), nullptr, 0, "queued"), 0);
        }
        EXPECT_EQ(manager.started_workers(), 4u);
        // Has to come before the block ends: the destructor waits for the tasks, and held ones
        // would never finish.
        held.release();
    }
    EXPECT_EQ(ran.load(), 7);
}

TEST(task_manager, ids_start_after_the_base_and_count_up) {
    ctp::caller_info_impl callers;
    task_manager_impl manager(callers, 1);
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    ASSERT_EQ(manager.add_task(make_task(manager, [] {}), &first, 0, "one"), 0);
    ASSERT_EQ(manager.add_task(make_task(manager, [] {}), &second, 0, ""), 0);
    // The first id is one above 0x80000000. The second task has an empty name, which is accepted
    // and still uses up an id.
    EXPECT_EQ(first, 0x80000001u);
    EXPECT_EQ(second, 0x80000002u);
}

TEST(task_manager, names_keep_31_characters_and_blank_high_bytes) {
    EXPECT_EQ(task_manager_impl::record_name(std::string(40, 'n')), std::wstring(31, L'n'));
    // The accented letter is two bytes in UTF-8, and each byte is blanked by itself, so one letter
    // turns into two spaces.
    EXPECT_EQ(task_manager_impl::record_name("a\xC3\xA9z"), L"a  z");
    EXPECT_EQ(task_manager_impl::record_name(""), L"");
}

TEST(task_manager, slow_task_warning_starts_after_exactly_200_ms) {
    // Durations count in steps of 100 ns: 2,000,000 of them are exactly 200 ms and do not warn
    // yet, while 2,010,000 are 201 ms.
    EXPECT_FALSE(task_manager_impl::took_too_long(2'000'000));
    EXPECT_TRUE(task_manager_impl::took_too_long(2'010'000));
}

TEST(task_manager, durations_come_from_the_injected_clock) {
    ctp::caller_info_impl callers;
    std::atomic<std::uint64_t> ticks{1000};
    recording_listener listener;
    {
        // Each reading moves the clock on by 2,010,000. The duration equals one step only if the
        // clock is read once at the start and once at the end of the task, with no reading in
        // between.
        task_manager_impl manager(callers, 1, [&] { return ticks.fetch_add(2'010'000); });
        ASSERT_EQ(manager.listen(&listener, true, nullptr), 0);
        ASSERT_EQ(manager.add_task(make_task(manager, [] {}), nullptr, 0, "slow"), 0);
    }
    EXPECT_EQ(listener.last_duration.load(), 2'010'000u);
}

TEST(task_manager, cancel_removes_a_queued_task_and_refuses_unknown_or_running_ones) {
    ctp::caller_info_impl callers;
    recording_listener listener;
    gate hold;
    std::latch running(4);
    std::atomic<int> ran{0};
    {
        task_manager_impl manager(callers, 1);  // 4 workers
        ASSERT_EQ(manager.listen(&listener, true, nullptr), 0);
        std::uint64_t busy_ids[4] = {};
        for (auto& id : busy_ids) {
            ASSERT_EQ(manager.add_task(make_task(manager, [&] { running.count_down(); hold.wait(); }), &id, 0, "busy"), 0);
        }
        // Without this wait a busy task might still be queued, and cancelling it below could
        // succeed.
        running.wait();  // every worker holds one
        std::uint64_t queued = 0;
        ASSERT_EQ(manager.add_task(make_task(manager, [&] { ++ran; }), &queued, 0, "queued"), 0);
        EXPECT_EQ(manager.cancel_task(queued), 0);
        // The first cancel took the task out of the queue, so the same id is now as unknown as a
        // running or invented one.
        EXPECT_EQ(manager.cancel_task(queued), ctp::framework_error::not_found);
        EXPECT_EQ(manager.cancel_task(busy_ids[0]), ctp::framework_error::not_found);
        EXPECT_EQ(manager.cancel_task(0x12345), ctp::framework_error::not_found);
        hold.release();
    }
    EXPECT_EQ(ran.load(), 0);
    int cancelled = 0;
    for (const event& e : listener.taken()) cancelled += e.kind == 'c' ? 1 : 0;
    // The three refused cancels must not be reported to the listener.
    EXPECT_EQ(cancelled, 1);
}

// The same listener is entered twice, and one removal drops both entries, so the next removal
// finds nothing and is an error. The listener is declared after the manager and is destroyed
// first, so it has to be removed before the test ends.
TEST(task_manager, removing_a_listener_removes_every_entry_of_it) {
    ctp::caller_info_impl callers;
    task_manager_impl manager(callers, 1);
    recording_listener listener;
    ASSERT_EQ(manager.listen(&listener, true, nullptr), 0);
    ASSERT_EQ(manager.listen(&listener, true, nullptr), 0);
    EXPECT_EQ(manager.listen(&listener, false, nullptr), 0);
    EXPECT_EQ(manager.listen(&listener, false, nullptr), ctp::framework_error::invalid_argument);
}

TEST(task_manager, module_filter_hears_only_its_module) {
    ctp::caller_info_impl callers;
    recording_listener everything;
    recording_listener other_module;
    int marker = 0;
    {
        task_manager_impl manager(callers, 1);
        ASSERT_EQ(manager.listen(&everything, true, nullptr), 0);
        // The address of a local variable is not the module of any code, so it serves as a filter
        // that must match nothing.
        ASSERT_EQ(manager.listen(&other_module, true, &marker), 0);
        ASSERT_EQ(manager.add_task(make_task(manager, [] {}), nullptr, 0, "t"), 0);
    }
    const auto heard = everything.taken();
    // One task gives three events: added, started and finished.
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0].kind, 'a');
    EXPECT_NE(heard[0].module, nullptr);  // the module of this test program
    EXPECT_TRUE(other_module.taken().empty());
}

TEST(task_manager, destruction_runs_every_queued_task_first) {
    ctp::caller_info_impl callers;
    std::atomic<int> ran{0};
    {
        task_manager_impl manager(callers, 1);
        // Nothing waits for the tasks inside the block, so those still queued when it ends are
        // left to the destructor.
        for (int i = 0; i < 50; ++i) ASSERT_EQ(manager.add_task(make_task(manager, [&] { ++ran; }), nullptr, 0, ""), 0);
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(caller_info, the_module_of_code_is_this_program_and_cached) {
    ctp::caller_info_impl callers;
    const ctp::caller_record first = callers.module_of(reinterpret_cast<const void*>(&make_task<void (*)()>));
    const ctp::caller_record again = callers.module_of(reinterpret_cast<const void*>(&make_task<void (*)()>));
    EXPECT_NE(first.module, nullptr);
    EXPECT_FALSE(first.path.empty());
    // Comparing addresses instead of text shows that both records refer to the same stored path.
    EXPECT_EQ(first.path.data(), again.path.data());
}

}  // namespace
}  // namespace task_manager_test
