#pragma once

#include "InstallCore/src/DataModel/EventListener.h"
#include "InstallCore/src/DataModel/EventSequence.h"
#include "InstallCore/src/DataModel/Manager.h"
#include "InstallCore/src/Utility/ThreadJob.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace InstallCore {

class ThreadPool;

// The publish-and-subscribe hub: handlers subscribe under a name, triggers of that name (ASCII case ignored) are
// delivered as jobs of the thread pool, never on the triggering thread. Ordinary deliveries may run side by side in
// any order; the ones of an ordered subscription reach their sequence in trigger order, one at a time.
class EventManager : public Internal::Manager {
public:
    using ListenerHandle = std::shared_ptr<EventListener>;

    // The job list is pruned of finished jobs on every trigger once it holds this many.
    static constexpr std::size_t kPruneThreshold = 250;

    explicit EventManager(ThreadPool& pool);
    ~EventManager() override;

    // Empty handle for an empty name or handler. maxDeliveries 0: no limit; everyNth 0: every trigger.
    virtual ListenerHandle Subscribe(const std::string& name, EventListener::Handler handler,
                                     std::uint32_t maxDeliveries = 0, std::uint32_t everyNth = 0);
    virtual ListenerHandle Subscribe(std::string&& name, EventListener::Handler handler,
                                     std::uint32_t maxDeliveries = 0, std::uint32_t everyNth = 0);
    // Subscribes `name` for the sequence: each trigger is queued on it when triggered and handed to `handler`, or to
    // the sequence's own handler when `handler` is empty. The deliveries stay ordinary delivery jobs, so
    // HasPendingJobs and RunPendingJobs cover them. Empty handle for an empty name or sequence.
    ListenerHandle SubscribeInOrder(const std::string& name, const std::shared_ptr<EventSequence>& sequence,
                                    EventSequence::Handler handler = {});
    // Removes the subscription and empties the handle. Deliveries already queued still run. False for an empty
    // handle or one whose name has no listeners left.
    virtual bool Unsubscribe(ListenerHandle& handle);
    // False only when the pool refuses a due delivery (later listeners of this trigger are then skipped).
    virtual bool Trigger(const std::string& name, const std::wstring& data);
    virtual bool Trigger(std::string&& name, const std::wstring& data);
    // Runs what is still pending, prunes every finished job and returns how many delivery jobs have failed.
    virtual std::uint64_t WaitForJobs();
    // Some listed delivery is still Queued or Running.
    virtual bool HasPendingJobs();
    // Runs every listed delivery still Queued on this thread and waits for those other threads are running.
    virtual void RunPendingJobs();

    // Listed delivery jobs (pending or not yet pruned).
    std::size_t JobCount();
    // Names with at least one listener.
    std::size_t EventNameCount();

protected:
    bool OnInitialize() override;
    void OnUninitialize() override;

private:
    using JobHandle = std::shared_ptr<ThreadJob<void>>;

    ListenerHandle SubscribeLowered(std::string&& name, EventListener::Handler&& handler,
                                    std::uint32_t maxDeliveries, std::uint32_t everyNth,
                                    EventListener::Order order = {});
    bool TriggerLowered(const std::string& name, const std::wstring& data);
    void PruneJobs(bool force);
    std::vector<JobHandle> CopyJobs();

    std::unordered_map<std::string, std::vector<ListenerHandle>> m_listeners;
    std::vector<JobHandle> m_jobs;
    std::atomic<std::uint64_t> m_failedJobs{0};
    std::recursive_mutex m_listenersLock;
    std::recursive_mutex m_jobsLock;
    ThreadPool& m_pool;
};

}  // namespace InstallCore
