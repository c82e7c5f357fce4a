/*
 * Passes records to a replaceable handler under a reader-writer lock. Sends may run in parallel,
 * while a handler swap waits for them to finish.
 */
#include "AnalyticsCore/InProc/CInProcAPITransport.h"

#include "AnalyticsCore/Record/CSDKConnector.h"

#include <mutex>

namespace Orlix::Analytics {

bool CInProcAPITransport::Connect() {
    std::shared_lock lock(mutex_);
    return static_cast<bool>(handler_);
}

bool CInProcAPITransport::Send(Record& record) {
    std::shared_lock lock(mutex_);
    return handler_ ? handler_(record) : false;
}

void CInProcAPITransport::SetHandler(Handler handler) {
    Handler previous;
    {
        // Waits for running Sends to drop their shared locks, so a handler must not call
        // SetHandler itself: it would wait for its own Send.
        std::unique_lock lock(mutex_);
        previous.swap(handler_);
        handler_ = std::move(handler);
    }
    // The old handler (and what it holds) is destroyed outside the lock.
}

const std::shared_ptr<CInProcAPITransport>& CInProcAPITransport::ProcessWide() {
    // Static initialisation runs the lambda once, even with concurrent first callers, so the
    // transport is registered once.
    static const std::shared_ptr<CInProcAPITransport> transport = [] {
        auto created = std::make_shared<CInProcAPITransport>();
        CSDKConnector::RegisterTransport(created);
        return created;
    }();
    return transport;
}

}  // namespace Orlix::Analytics
