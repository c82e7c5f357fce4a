#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <semaphore>

namespace InstallCore {

// A job's life: it only moves forward, Queued -> Running -> Done or Failed.
enum class ThreadJobState : std::int32_t {
    Queued = 0,   // created, not yet claimed
    Running = 1,  // claimed by a pool worker or by a drain on some other thread
    Done = 2,     // the callable returned
    Failed = 3,   // the callable threw, or there was none
};

class ThreadJobBase {
public:
    ThreadJobBase() = default;
    ThreadJobBase(const ThreadJobBase&) = delete;
    ThreadJobBase& operator=(const ThreadJobBase&) = delete;
    virtual ~ThreadJobBase();

    // Runs the work on the calling thread. The caller must have claimed the job first (TryClaim).
    virtual void Run() = 0;
};

template <class Result>
class ThreadJob;

// One piece of work without arguments or result, shared between the pool's queue and whoever enqueued it.
// Exactly one thread wins TryClaim, so a job runs once even when a worker and a drain race for it.
template <>
class ThreadJob<void> final : public ThreadJobBase {
public:
    using Function = std::function<void()>;

    explicit ThreadJob(Function function);
    ~ThreadJob() override;

    void Run() override;

    // Queued -> Running in one compare-and-exchange; true for the one caller that may now call Run.
    [[nodiscard]] bool TryClaim() noexcept;
    ThreadJobState State() const noexcept;
    bool IsFinished() const noexcept;

    // Blocks until Run has finished. Any number of threads may wait, before or after the job ends.
    void Wait();
    // As Wait, giving up after timeout; true when the job has finished.
    bool WaitFor(std::chrono::milliseconds timeout);

private:
    // Released once when Run ends; each waiter takes it and puts it back at once, so the count never passes 1.
    std::counting_semaphore<256> m_done{0};
    std::atomic<ThreadJobState> m_state{ThreadJobState::Queued};
    Function m_function;
};

}  // namespace InstallCore
