#pragma once

#include "InstallCore/src/DataModel/EventListener.h"
#include "InstallCore/src/DataModel/EventSequence.h"
#include "InstallCore/src/DataModel/Manager.h"
#include "InstallCore/src/Utility/RepeatCounter.h"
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

    // The job list is pruned of finished jobs once it holds this many, and then again each time it has doubled
    // since the last prune, so that jobs that stay pending are not looked at again on every trigger.
    static constexpr std::size_t kPruneThreshold = 250;
    // What triggers from outside the installer (the page) may keep waiting: deliveries not yet run, and the bytes
    // they hold (their data and the job itself).
    static constexpr std::size_t kOutsidePendingLimit = 256;
    static constexpr std::size_t kOutsideBytesLimit = 4 * 1024 * 1024;
    static constexpr std::size_t kOutsideJobBytes = 512;

    enum class OutsideTrigger { Delivered, Refused, Failed };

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
    // Removes the subscription and empties the handle; no delivery of it starts afterwards, not even one queued
    // before. Called on a thread that runs no delivery, it returns once the deliveries of it that other threads are
    // running have ended, so a subscriber may go right after ending its subscriptions. Called from inside a
    // delivery (of any subscription), it returns at once: the deliveries it would wait for may be waiting for it.
    // False for an empty handle, or one whose name has no listeners left (that handle is kept, but its
    // subscription ends all the same).
    virtual bool Unsubscribe(ListenerHandle& handle);
    // False only when the pool refuses a due delivery (later listeners of this trigger are then skipped).
    virtual bool Trigger(const std::string& name, const std::wstring& data);
    virtual bool Trigger(std::string&& name, const std::wstring& data);
    // A trigger from outside the installer (the page). Refused, and logged, while the deliveries of earlier such
    // triggers that have not run yet reach either outside limit; the installer's own triggers are never refused for
    // that. Failed where Trigger returns false.
    OutsideTrigger TriggerFromOutside(const std::string& name, const std::wstring& data);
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
    // Listeners of one name.
    std::size_t ListenerCount(const std::string& name);
    // Jobs looked at by pruning so far: the work pruning has cost.
    std::uint64_t PruneExaminedCount() const noexcept { return m_pruneExamined.load(); }
    // Deliveries of outside triggers that have not run yet.
    std::size_t OutsidePendingCount() const noexcept;

protected:
    bool OnInitialize() override;
    void OnUninitialize() override;

private:
    using JobHandle = std::shared_ptr<ThreadJob<void>>;

    // What the deliveries of outside triggers hold; shared with those deliveries, which give their part back when
    // they end.
    struct OutsideBudget {
        std::atomic<std::int64_t> pending{0};
        std::atomic<std::int64_t> bytes{0};
    };

    ListenerHandle SubscribeLowered(std::string&& name, EventListener::Handler&& handler,
                                    std::uint32_t maxDeliveries, std::uint32_t everyNth,
                                    EventListener::Order order = {});
    bool TriggerLowered(const std::string& name, const std::wstring& data, bool outside);
    static void DeliverFromOutside(const std::shared_ptr<OutsideBudget>& budget, const ListenerHandle& listener,
                                   const std::wstring& data, std::int64_t bytes);
    void PruneJobs(bool force);
    std::vector<JobHandle> CopyJobs();

    std::unordered_map<std::string, std::vector<ListenerHandle>> m_listeners;
    std::vector<JobHandle> m_jobs;
    std::size_t m_pruneAt = kPruneThreshold;  // jobs lock held
    std::atomic<std::uint64_t> m_failedJobs{0};
    std::atomic<std::uint64_t> m_pruneExamined{0};
    std::shared_ptr<OutsideBudget> m_outside = std::make_shared<OutsideBudget>();
    RepeatCounter m_outsideRefused;
    std::recursive_mutex m_listenersLock;
    std::recursive_mutex m_jobsLock;
    ThreadPool& m_pool;
};

}  // namespace InstallCore
