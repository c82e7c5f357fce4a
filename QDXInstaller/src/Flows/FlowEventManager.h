#pragma once

#include "InstallCore/src/DataModel/EventManager.h"
#include "QDXInstaller/src/Flows/EventSequence.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Installer {

// The controller's event manager. Besides the ordinary subscriptions, whose deliveries may run in any order, it
// offers ordered ones: every event subscribed through SubscribeInOrder is queued on its sequence at the moment it
// is triggered, and the sequence hands the events over in that order. The deliveries stay ordinary delivery jobs,
// so HasPendingJobs and RunPendingJobs cover them.
class FlowEventManager : public InstallCore::EventManager {
public:
    explicit FlowEventManager(InstallCore::ThreadPool& pool);
    ~FlowEventManager() override;

    // Subscribes `name` for the sequence (held weakly: a sequence that is gone receives nothing). Empty handle for
    // an empty name or sequence.
    ListenerHandle SubscribeInOrder(const std::string& name, const std::shared_ptr<EventSequence>& sequence);

    bool Unsubscribe(ListenerHandle& handle) override;
    bool Trigger(const std::string& name, const std::wstring& data) override;
    bool Trigger(std::string&& name, const std::wstring& data) override;

private:
    struct OrderedSubscription {
        std::string name;  // lower-cased
        const InstallCore::EventListener* listener;
        std::weak_ptr<EventSequence> sequence;
    };

    std::mutex orderedLock_;
    std::vector<OrderedSubscription> ordered_;
};

}  // namespace Installer
