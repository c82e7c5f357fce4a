#include "InstallCore/src/DataModel/EventListener.h"

#include <utility>

namespace InstallCore {

EventListener::EventListener(Handler handler, std::string name, std::uint32_t maxDeliveries,
                             std::uint32_t everyNth, Order order)
    : m_handler(std::move(handler)),
      m_name(std::move(name)),
      m_everyNth(everyNth),
      m_maxDeliveries(maxDeliveries),
      m_order(std::move(order)),
      m_ordered(!m_order.sequence.expired()) {}

void EventListener::Deliver(const std::wstring& data) const {
    if (!m_handler) throw std::bad_function_call();
    // An ordered delivery only drains the sequence, which lets each event through its own listener's gate: held
    // here, it would make a cancel wait for other listeners' handlers.
    if (m_ordered) {
        m_handler(data);
        return;
    }
    m_gate->Run([this, &data] { m_handler(data); });
}

void EventListener::Refuse() const {
    m_gate->Shut();
}

void EventListener::Cancel() const {
    m_gate->Close();
}

bool EventListener::CountTrigger() noexcept {
    const std::uint32_t count = m_count.fetch_add(1) + 1;
    const std::uint32_t every = m_everyNth == 0 ? 1 : m_everyNth;
    if (count % every != 0) return false;
    return m_maxDeliveries == 0 || count / every <= m_maxDeliveries;
}

void EventListener::QueueInOrder(const std::wstring& data) const {
    if (const std::shared_ptr<EventSequence> sequence = m_order.sequence.lock()) {
        sequence->Push(m_name, data, m_order.handler, m_gate);
    }
}

}  // namespace InstallCore
