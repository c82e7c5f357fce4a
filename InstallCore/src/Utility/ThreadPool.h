#pragma once

#include "InstallCore/src/Utility/ThreadJob.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace InstallCore {

// A fixed set of workers taking jobs from one first-in, first-out queue. A pool runs once: after Stop (or a failed
// Start) it neither starts again nor accepts jobs.
class ThreadPool {
public:
    // Logical processors of the machine; replaceable so sizing can be checked for any machine.
    using ProcessorCountSource = std::function<std::uint32_t()>;

    static constexpr std::uint32_t kDefaultThreadCount = 4;
    static constexpr std::uint32_t kDefaultThreadsPerProcessor = 2;

    ThreadPool(std::uint32_t threadCount = kDefaultThreadCount,
               std::uint32_t threadsPerProcessor = kDefaultThreadsPerProcessor, bool scaleWithProcessors = true,
               ProcessorCountSource processorCount = {});
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    virtual ~ThreadPool();

    // Starts max(threadCount, processors x threadsPerProcessor) workers (or exactly threadCount without
    // scaling). False when already running, when the count is 0 or when a thread cannot be made.
    virtual bool Start();
    virtual bool IsRunning() const;
    // Stops a running pool; with wait, every job queued so far runs first. False when the pool was not running.
    virtual bool Stop(bool wait);

    // Binds the callable and copies of the arguments into a new job and queues it. Empty when the pool is not
    // running; a job made while a stop begins is returned unqueued (state Queued) and may be run by its holder.
    template <class Callable, class... Args>
    std::shared_ptr<ThreadJob<void>> Enqueue(Callable&& callable, Args&&... args) {
        if (!IsRunning()) return {};
        auto job = std::make_shared<ThreadJob<void>>(
            [function = std::decay_t<Callable>(std::forward<Callable>(callable)),
             ... bound = std::decay_t<Args>(std::forward<Args>(args))]() { std::invoke(function, bound...); });
        Push(job);
        return job;
    }

    // The effective worker count once started (the configured minimum before).
    std::uint32_t ThreadCount() const;
    // Workers currently owned by the pool.
    std::size_t WorkerCount() const;
    // Jobs waiting in the queue.
    std::size_t QueuedJobCount() const;

private:
    bool StopWorkers(bool wait);
    void Push(std::shared_ptr<ThreadJob<void>> job);
    void WorkerLoop(std::uint32_t index);
    std::shared_ptr<ThreadJob<void>> TakeJob();

    std::vector<std::thread> m_workers;
    std::counting_semaphore<256> m_workerStarted{0};
    mutable std::mutex m_workersLock;
    std::deque<std::shared_ptr<ThreadJob<void>>> m_queue;
    mutable std::mutex m_queueLock;
    std::condition_variable m_jobAvailable;
    std::condition_variable m_queueDrained;
    bool m_stopping = false;
    bool m_accepting = true;
    std::uint32_t m_threadCount;
    std::uint32_t m_threadsPerProcessor;
    bool m_scaleWithProcessors;
    std::atomic<bool> m_running{false};
    ProcessorCountSource m_processorCount;
};

// Milliseconds since 1 January 1970 UTC, from the precise system clock.
std::uint64_t NowMilliseconds();

// A FILETIME (100-nanosecond intervals since 1 January 1601 UTC) as milliseconds since 1 January 1970 UTC.
std::uint64_t FileTimeToUnixMilliseconds(std::uint64_t fileTime) noexcept;

}  // namespace InstallCore
