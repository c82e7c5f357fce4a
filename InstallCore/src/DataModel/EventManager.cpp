#include "InstallCore/src/DataModel/EventManager.h"

#include "platform/text/AsciiText.h"
#include "InstallCore/src/Utility/ThreadPool.h"
#include "Integration/core_log.h"

#include <algorithm>
#include <utility>

namespace InstallCore {

EventManager::EventManager(ThreadPool& pool) : m_pool(pool) {}

EventManager::~EventManager() {
    // Runs here, not in the base destructor, so that our OnUninitialize is the one called. Queued deliveries keep
    // their listeners alive on their own, so nothing is waited for.
    Uninitialize();
}

bool EventManager::OnInitialize() {
    return m_pool.IsRunning();
}

void EventManager::OnUninitialize() {
    std::scoped_lock listenersLock(m_listenersLock);
    m_listeners.clear();
}

EventManager::ListenerHandle EventManager::Subscribe(const std::string& name, EventListener::Handler handler,
                                                     std::uint32_t maxDeliveries, std::uint32_t everyNth) {
    std::string copy = name;
    return Subscribe(std::move(copy), std::move(handler), maxDeliveries, everyNth);
}

EventManager::ListenerHandle EventManager::Subscribe(std::string&& name, EventListener::Handler handler,
                                                     std::uint32_t maxDeliveries, std::uint32_t everyNth) {
    if (name.empty() || !handler) return {};
    platform::FoldAsciiInPlace(name);
    return SubscribeLowered(std::move(name), std::move(handler), maxDeliveries, everyNth);
}

EventManager::ListenerHandle EventManager::SubscribeInOrder(const std::string& name,
                                                            const std::shared_ptr<EventSequence>& sequence,
                                                            EventSequence::Handler handler) {
    if (name.empty() || !sequence) return {};
    std::string lowered = name;
    platform::FoldAsciiInPlace(lowered);
    std::weak_ptr<EventSequence> weak = sequence;
    EventListener::Order order{weak, handler ? std::make_shared<const EventSequence::Handler>(std::move(handler))
                                             : std::shared_ptr<const EventSequence::Handler>()};
    // The delivery carries no event of its own: it drains the sequence, which already holds this trigger's event.
    return SubscribeLowered(
        std::move(lowered),
        [weak](const std::wstring&) {
            if (const std::shared_ptr<EventSequence> held = weak.lock()) held->DeliverPending();
        },
        0, 0, std::move(order));
}

EventManager::ListenerHandle EventManager::SubscribeLowered(std::string&& name, EventListener::Handler&& handler,
                                                            std::uint32_t maxDeliveries, std::uint32_t everyNth,
                                                            EventListener::Order order) {
    std::scoped_lock listenersLock(m_listenersLock);
    std::vector<ListenerHandle>& listeners = m_listeners[name];
    auto listener = std::make_shared<EventListener>(std::move(handler), std::move(name), maxDeliveries, everyNth,
                                                    std::move(order));
    listeners.push_back(listener);
    return listener;
}

bool EventManager::Unsubscribe(ListenerHandle& handle) {
    ListenerHandle listener;
    bool removed = false;
    {
        std::scoped_lock listenersLock(m_listenersLock);
        // The handle is read under the lock: deliveries running side by side may end their subscription through
        // one handle at once.
        if (!handle) return false;
        listener = handle;
        // Refused as it leaves the list: a listener no trigger finds gets no delivery either.
        listener->Refuse();
        const auto found = m_listeners.find(listener->Name());
        if (found != m_listeners.end()) {
            std::vector<ListenerHandle>& listeners = found->second;
            const auto position = std::find(listeners.begin(), listeners.end(), listener);
            if (position != listeners.end()) {
                listeners.erase(position);
                if (listeners.empty()) m_listeners.erase(found);
            }
            handle.reset();
            removed = true;
        }
    }
    // Outside the lock: a delivery being waited for may trigger, which takes it. Inside a delivery this only
    // refuses, so two deliveries that end each other's subscription, or both their own, never wait for each other.
    listener->Cancel();
    return removed;
}

bool EventManager::Trigger(const std::string& name, const std::wstring& data) {
    std::string copy = name;
    return Trigger(std::move(copy), data);
}

bool EventManager::Trigger(std::string&& name, const std::wstring& data) {
    platform::FoldAsciiInPlace(name);
    return TriggerLowered(name, data, false);
}

EventManager::OutsideTrigger EventManager::TriggerFromOutside(const std::string& name, const std::wstring& data) {
    const std::int64_t pending = m_outside->pending.load();
    const std::int64_t bytes = m_outside->bytes.load();
    const auto size = static_cast<std::int64_t>(kOutsideJobBytes + data.size() * sizeof(wchar_t));
    if (pending >= static_cast<std::int64_t>(kOutsidePendingLimit) ||
        bytes + size > static_cast<std::int64_t>(kOutsideBytesLimit)) {
        std::uint64_t refused = 0;
        if (m_outsideRefused.Count(refused)) {
            CORE_LOG(4, L"Refused an outside trigger of %hs: %lld deliveries of %lld bytes still wait (%llu refused)",
                     name.c_str(), static_cast<long long>(pending), static_cast<long long>(bytes),
                     static_cast<unsigned long long>(refused));
        }
        return OutsideTrigger::Refused;
    }
    std::string lowered = name;
    platform::FoldAsciiInPlace(lowered);
    return TriggerLowered(lowered, data, true) ? OutsideTrigger::Delivered : OutsideTrigger::Failed;
}

void EventManager::DeliverFromOutside(const std::shared_ptr<OutsideBudget>& budget, const ListenerHandle& listener,
                                      const std::wstring& data, std::int64_t bytes) {
    struct Release {
        OutsideBudget& budget;
        std::int64_t bytes;
        ~Release() {
            budget.bytes.fetch_sub(bytes);
            budget.pending.fetch_sub(1);
        }
    } release{*budget, bytes};
    listener->Deliver(data);
}

bool EventManager::TriggerLowered(const std::string& name, const std::wstring& data, bool outside) {
    std::scoped_lock listenersLock(m_listenersLock);
    const auto found = m_listeners.find(name);
    if (found == m_listeners.end()) return true;
    const auto bytes = static_cast<std::int64_t>(kOutsideJobBytes + data.size() * sizeof(wchar_t));
    for (const ListenerHandle& listener : found->second) {
        if (!listener->CountTrigger()) continue;
        // Queued under the listeners lock, which every trigger takes: each sequence holds its events in trigger
        // order.
        listener->QueueInOrder(data);
        // The job holds a shared reference: an unsubscribed, released listener stays alive until its queued
        // deliveries have run.
        JobHandle job;
        if (outside) {
            // Taken before the job exists, so a job that ends at once cannot give back what was not yet taken.
            m_outside->pending.fetch_add(1);
            m_outside->bytes.fetch_add(bytes);
            job = m_pool.Enqueue(&EventManager::DeliverFromOutside, m_outside, ListenerHandle(listener), data, bytes);
            if (!job) {
                m_outside->bytes.fetch_sub(bytes);
                m_outside->pending.fetch_sub(1);
            }
        } else {
            job = m_pool.Enqueue(&EventListener::Deliver, ListenerHandle(listener), data);
        }
        if (!job) {
            CORE_LOG(4, L"Failed to enqueue to threadpool");
            return false;
        }
        {
            std::scoped_lock jobsLock(m_jobsLock);
            m_jobs.push_back(std::move(job));
        }
        PruneJobs(false);
    }
    return true;
}

void EventManager::PruneJobs(bool force) {
    std::scoped_lock jobsLock(m_jobsLock);
    if (!force && m_jobs.size() < m_pruneAt) return;
    m_pruneExamined.fetch_add(m_jobs.size());
    // One state read per job: a job that fails while we look is either counted and removed, or kept for later.
    std::uint64_t failed = 0;
    std::erase_if(m_jobs, [&failed](const JobHandle& job) {
        const ThreadJobState state = job->State();
        if (state == ThreadJobState::Failed) ++failed;
        return state == ThreadJobState::Failed || state == ThreadJobState::Done;
    });
    m_failedJobs.fetch_add(failed);
    // What is still pending is looked at again only once as many more jobs have come: pruning stays linear in the
    // number of triggers however long deliveries wait.
    m_pruneAt = std::max(kPruneThreshold, 2 * m_jobs.size());
}

std::vector<EventManager::JobHandle> EventManager::CopyJobs() {
    std::scoped_lock jobsLock(m_jobsLock);
    return m_jobs;
}

bool EventManager::HasPendingJobs() {
    for (const JobHandle& job : CopyJobs()) {
        if (!job->IsFinished()) return true;
    }
    return false;
}

void EventManager::RunPendingJobs() {
    for (const JobHandle& job : CopyJobs()) {
        if (job->TryClaim()) {
            job->Run();
        } else {
            job->Wait();
        }
    }
}

std::uint64_t EventManager::WaitForJobs() {
    // The jobs run without the jobs lock held: a handler that triggers takes the listeners lock, and a trigger on
    // another thread holding the listeners lock would otherwise wait for us while we wait for it.
    RunPendingJobs();
    PruneJobs(true);
    return m_failedJobs.load();
}

std::size_t EventManager::JobCount() {
    std::scoped_lock jobsLock(m_jobsLock);
    return m_jobs.size();
}

std::size_t EventManager::EventNameCount() {
    std::scoped_lock listenersLock(m_listenersLock);
    return m_listeners.size();
}

std::size_t EventManager::ListenerCount(const std::string& name) {
    std::string lowered = name;
    platform::FoldAsciiInPlace(lowered);
    std::scoped_lock listenersLock(m_listenersLock);
    const auto found = m_listeners.find(lowered);
    return found == m_listeners.end() ? 0 : found->second.size();
}

std::size_t EventManager::OutsidePendingCount() const noexcept {
    return static_cast<std::size_t>(std::max<std::int64_t>(0, m_outside->pending.load()));
}

}  // namespace InstallCore
