#include "InstallCore/src/DataModel/EventListener.h"

#include <utility>

namespace InstallCore {

EventListener::EventListener(Handler handler, std::string name, std::uint32_t maxDeliveries,
                             std::uint32_t everyNth)
    : m_handler(std::move(handler)), m_name(std::move(name)), m_everyNth(everyNth), m_maxDeliveries(maxDeliveries) {}

void EventListener::Deliver(const std::wstring& data) const {
    if (!m_handler) throw std::bad_function_call();
    m_handler(data);
}

bool EventListener::CountTrigger() noexcept {
    const std::uint32_t count = m_count.fetch_add(1) + 1;
    const std::uint32_t every = m_everyNth == 0 ? 1 : m_everyNth;
    if (count % every != 0) return false;
    return m_maxDeliveries == 0 || count / every <= m_maxDeliveries;
}

}  // namespace InstallCore
