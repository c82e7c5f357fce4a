#pragma once

#include "InstallCore/src/DataModel/EventSequence.h"
#include "InstallCore/src/Utility/DeliveryGate.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace InstallCore {

// One subscription. The shared reference handed to the subscriber is the subscription handle; queued deliveries
// hold references too, so a listener outlives its handle until its deliveries have run. Once cancelled, a listener's
// handler is never called again.
class EventListener {
public:
    using Handler = std::function<void(const std::wstring&)>;

    // An ordered listener's events go through its sequence (held weakly: a sequence that is gone receives
    // nothing), to its own handler or else to the sequence's.
    struct Order {
        std::weak_ptr<EventSequence> sequence;
        std::shared_ptr<const EventSequence::Handler> handler;
    };

    // name must already be lower-cased. everyNth 0 counts as 1; maxDeliveries 0 means no limit.
    EventListener(Handler handler, std::string name, std::uint32_t maxDeliveries, std::uint32_t everyNth,
                  Order order = {});
    EventListener(const EventListener&) = delete;
    EventListener& operator=(const EventListener&) = delete;

    // Calls the handler with the payload unless the listener is cancelled; an empty handler throws, which fails
    // the delivery job.
    void Deliver(const std::wstring& data) const;
    // Refuses every later delivery.
    void Refuse() const;
    // Refuses every later delivery. From a thread that runs no delivery, returns once the ones running on other
    // threads have ended; from inside a delivery (of any listener), returns at once (see DeliveryGate::Close).
    void Cancel() const;

    // Counts one trigger of this listener's name; true when that trigger is due for delivery.
    bool CountTrigger() noexcept;
    // Queues a due trigger's event on the sequence of an ordered listener; called on the triggering thread.
    void QueueInOrder(const std::wstring& data) const;

    const std::string& Name() const noexcept { return m_name; }
    std::uint32_t Count() const noexcept { return m_count.load(); }

private:
    Handler m_handler;
    std::string m_name;
    std::atomic<std::uint32_t> m_count{0};
    std::uint32_t m_everyNth;
    std::uint32_t m_maxDeliveries;
    Order m_order;
    bool m_ordered;
    // Shared with the events queued on the sequence, which may outlive the listener.
    std::shared_ptr<DeliveryGate> m_gate = std::make_shared<DeliveryGate>();
};

}  // namespace InstallCore
