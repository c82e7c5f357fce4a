#include "QDXInstaller/src/Flows/FlowEventManager.h"

#include "InstallCore/src/Utility/StringUtilities.h"

#include <algorithm>
#include <utility>

namespace Installer {

FlowEventManager::FlowEventManager(InstallCore::ThreadPool& pool) : InstallCore::EventManager(pool) {}

FlowEventManager::~FlowEventManager() = default;

FlowEventManager::ListenerHandle FlowEventManager::SubscribeInOrder(const std::string& name,
                                                                    const std::shared_ptr<EventSequence>& sequence) {
    if (name.empty() || !sequence) return {};
    std::string lowered = name;
    InstallCore::LowerCaseInPlace(lowered);
    // The delivery carries no event of its own: it drains the sequence, which already holds this trigger's event.
    std::weak_ptr<EventSequence> weak = sequence;
    // The ordered entry is made under the same lock a trigger takes before the subscription exists, so no trigger
    // can queue a job for it without queuing its event too.
    std::scoped_lock lock(orderedLock_);
    ListenerHandle handle = EventManager::Subscribe(lowered, [weak](const std::wstring&) {
        if (const std::shared_ptr<EventSequence> held = weak.lock()) held->DeliverPending();
    });
    if (handle) ordered_.push_back({std::move(lowered), handle.get(), weak});
    return handle;
}

bool FlowEventManager::Unsubscribe(ListenerHandle& handle) {
    if (handle) {
        std::scoped_lock lock(orderedLock_);
        std::erase_if(ordered_, [&handle](const OrderedSubscription& entry) { return entry.listener == handle.get(); });
    }
    return EventManager::Unsubscribe(handle);
}

bool FlowEventManager::Trigger(const std::string& name, const std::wstring& data) {
    std::string copy = name;
    return Trigger(std::move(copy), data);
}

bool FlowEventManager::Trigger(std::string&& name, const std::wstring& data) {
    InstallCore::LowerCaseInPlace(name);
    // Queuing the events and the delivery jobs under one lock keeps every sequence's queue in trigger order.
    std::scoped_lock lock(orderedLock_);
    for (const OrderedSubscription& entry : ordered_) {
        if (entry.name != name) continue;
        if (const std::shared_ptr<EventSequence> sequence = entry.sequence.lock()) sequence->Push(name, data);
    }
    return EventManager::Trigger(std::move(name), data);
}

}  // namespace Installer
