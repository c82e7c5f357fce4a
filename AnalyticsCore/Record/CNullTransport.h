#pragma once

#include "AnalyticsCore/Record/CBaseTransport.h"

namespace Orlix::Analytics {

// Accepts every record and keeps none: where records go while nothing else can take them.
class CNullTransport : public internal::CBaseTransport {
public:
    CNullTransport() : CBaseTransport(L"NULL-Pattern", 1) {}

    bool Connect() override { return true; }
    bool Send(Record&) override { return true; }
    void Disconnect() override {}
};

}  // namespace Orlix::Analytics
