#pragma once

#include "AnalyticsCore/Record/Record.h"

#include <cstdint>
#include <string>

namespace Orlix::Analytics::internal {

// A consumer of records. One transport may receive Send calls from several threads at once.
class ITransport {
public:
    virtual ~ITransport() = default;
    // True when the transport can take records now.
    virtual bool Connect() = 0;
    virtual bool Send(Record& record) = 0;
    virtual void Disconnect() = 0;
    virtual std::wstring GetName() const = 0;
    virtual std::int32_t GetVersion() const = 0;
};

}  // namespace Orlix::Analytics::internal
