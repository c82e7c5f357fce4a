#pragma once

#include "AnalyticsCore/Record/CBaseTransport.h"

#include <functional>
#include <memory>
#include <shared_mutex>

namespace Orlix::Analytics {

// Hands records to the analytics script through the handler the "inprocAPI" plug-in installs. Without a handler
// it does not connect, so records fall through to the null transport.
class CInProcAPITransport : public internal::CBaseTransport {
public:
    using Handler = std::function<bool(const Record&)>;

    CInProcAPITransport() : CBaseTransport(L"InProcess", 1) {}

    bool Connect() override;
    // The handler's result; false without one. The handler stays installed until it returns.
    bool Send(Record& record) override;
    void Disconnect() override {}

    // Replaces the handler (empty: removes it). Returns once no Send runs the old handler any more, so its owner
    // may go away afterwards.
    void SetHandler(Handler handler);

    // The process's one in-process transport, registered with the connector when it is first asked for.
    static const std::shared_ptr<CInProcAPITransport>& ProcessWide();

private:
    // Sends share the lock for as long as the handler runs; swapping the handler takes it exclusively.
    mutable std::shared_mutex mutex_;
    Handler handler_;
};

}  // namespace Orlix::Analytics
