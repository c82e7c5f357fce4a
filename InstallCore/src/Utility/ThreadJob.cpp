#include "InstallCore/src/Utility/ThreadJob.h"

#include <utility>

namespace InstallCore {

ThreadJobBase::~ThreadJobBase() = default;

ThreadJob<void>::ThreadJob(Function function) : m_function(std::move(function)) {}

ThreadJob<void>::~ThreadJob() = default;

void ThreadJob<void>::Run() {
    try {
        if (!m_function) throw std::bad_function_call();
        m_function();
        m_state.exchange(ThreadJobState::Done);
    } catch (...) {
        // A failing job must not take its worker down; the state tells whoever collects the job.
        m_state.exchange(ThreadJobState::Failed);
    }
    m_done.release();
}

bool ThreadJob<void>::TryClaim() noexcept {
    ThreadJobState expected = ThreadJobState::Queued;
    return m_state.compare_exchange_strong(expected, ThreadJobState::Running);
}

ThreadJobState ThreadJob<void>::State() const noexcept {
    return m_state.load();
}

bool ThreadJob<void>::IsFinished() const noexcept {
    const ThreadJobState state = m_state.load();
    return state == ThreadJobState::Done || state == ThreadJobState::Failed;
}

void ThreadJob<void>::Wait() {
    m_done.acquire();
    m_done.release();
}

bool ThreadJob<void>::WaitFor(std::chrono::milliseconds timeout) {
    if (!m_done.try_acquire_for(timeout)) return false;
    m_done.release();
    return true;
}

}  // namespace InstallCore
