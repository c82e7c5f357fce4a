#include "InstallCore/src/Utility/ThreadPool.h"

#include "Integration/core_log.h"
#include "core_tech/error_report.h"

#include "platform/core/FileTime.h"
#include "platform/core/SystemInfo.h"

#include <chrono>
#include <system_error>

namespace InstallCore {
namespace {

constexpr auto kUnixEpochAsFileTime = static_cast<std::uint64_t>(platform::kUnixEpochAsFileTime);
constexpr std::uint64_t kFileTimeTicksPerMillisecond = 10000;

std::uint32_t MachineProcessorCount() {
    return platform::GetNativeSystemInfo().numberOfProcessors;
}

}  // namespace

ThreadPool::ThreadPool(std::uint32_t threadCount, std::uint32_t threadsPerProcessor, bool scaleWithProcessors,
                       ProcessorCountSource processorCount)
    : m_threadCount(threadCount),
      m_threadsPerProcessor(threadsPerProcessor),
      m_scaleWithProcessors(scaleWithProcessors),
      m_processorCount(processorCount ? std::move(processorCount) : ProcessorCountSource(&MachineProcessorCount)) {}

ThreadPool::~ThreadPool() {
    if (IsRunning()) StopWorkers(false);
    // Jobs left in the queue are only released here; holders of other references keep them alive.
}

bool ThreadPool::Start() {
    if (IsRunning()) return false;
    {
        // A stopped pool stays stopped: its workers would leave at once, so starting it again would report
        // success for a pool that runs nothing.
        std::scoped_lock queueLock(m_queueLock);
        if (m_stopping) return false;
    }
    {
        std::scoped_lock workersLock(m_workersLock);
        if (m_scaleWithProcessors) {
            const std::uint32_t processors = m_processorCount();
            if (processors != 0) {
                const std::uint32_t scaled = processors * m_threadsPerProcessor;
                if (scaled > m_threadCount) m_threadCount = scaled;
            }
        }
        if (m_threadCount == 0) return false;
        try {
            for (std::uint32_t index = 0; index < m_threadCount; ++index) {
                m_workers.emplace_back(&ThreadPool::WorkerLoop, this, index);
                // One worker at a time: the next is made only once this one runs.
                m_workerStarted.acquire();
            }
        } catch (...) {
            // Falls through to the stop below, outside the workers lock that StopWorkers takes.
            CORE_LOG(4, L"Could not start worker %u of %u of the thread pool: %ls",
                     static_cast<unsigned>(m_workers.size() + 1), static_cast<unsigned>(m_threadCount),
                     core_tech::v1::describe_current_exception().c_str());
        }
        if (m_workers.size() == m_threadCount) {
            m_running.exchange(true);
            return true;
        }
    }
    StopWorkers(false);
    return false;
}

bool ThreadPool::IsRunning() const {
    return m_running.load();
}

bool ThreadPool::Stop(bool wait) {
    if (!IsRunning()) return false;
    return StopWorkers(wait);
}

bool ThreadPool::StopWorkers(bool wait) {
    m_running.exchange(false);
    std::scoped_lock workersLock(m_workersLock);
    {
        std::unique_lock queueLock(m_queueLock);
        m_accepting = false;
        if (wait) m_queueDrained.wait(queueLock, [this] { return m_queue.empty(); });
        m_stopping = true;
    }
    m_jobAvailable.notify_all();
    for (std::thread& worker : m_workers) {
        if (worker.joinable()) worker.join();
    }
    m_workers.clear();
    return true;
}

void ThreadPool::Push(std::shared_ptr<ThreadJob<void>> job) {
    {
        std::scoped_lock queueLock(m_queueLock);
        if (!m_accepting) return;
        m_queue.push_back(std::move(job));
    }
    m_jobAvailable.notify_one();
}

void ThreadPool::WorkerLoop(std::uint32_t /*index*/) {
    m_workerStarted.release();
    while (std::shared_ptr<ThreadJob<void>> job = TakeJob()) {
        // A drain on another thread may have claimed the job already; then it is not ours to run.
        if (job->TryClaim()) job->Run();
    }
}

std::shared_ptr<ThreadJob<void>> ThreadPool::TakeJob() {
    std::unique_lock queueLock(m_queueLock);
    for (;;) {
        // Stopping wins over queued work: a stop without wait leaves the rest queued.
        if (m_stopping) return {};
        if (!m_queue.empty()) {
            std::shared_ptr<ThreadJob<void>> job = std::move(m_queue.front());
            m_queue.pop_front();
            if (m_queue.empty()) {
                queueLock.unlock();
                m_queueDrained.notify_all();
            }
            return job;
        }
        m_jobAvailable.wait(queueLock);
    }
}

std::uint32_t ThreadPool::ThreadCount() const {
    std::scoped_lock workersLock(m_workersLock);
    return m_threadCount;
}

std::size_t ThreadPool::WorkerCount() const {
    std::scoped_lock workersLock(m_workersLock);
    return m_workers.size();
}

std::size_t ThreadPool::QueuedJobCount() const {
    std::scoped_lock queueLock(m_queueLock);
    return m_queue.size();
}

std::uint64_t FileTimeToUnixMilliseconds(std::uint64_t fileTime) noexcept {
    if (fileTime < kUnixEpochAsFileTime) return 0;
    return (fileTime - kUnixEpochAsFileTime) / kFileTimeTicksPerMillisecond;
}

std::uint64_t NowMilliseconds() {
    using FileTimeTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    const auto sinceUnixEpoch =
        std::chrono::duration_cast<FileTimeTicks>(std::chrono::system_clock::now().time_since_epoch()).count();
    return FileTimeToUnixMilliseconds(kUnixEpochAsFileTime + static_cast<std::uint64_t>(sinceUnixEpoch));
}

}  // namespace InstallCore
