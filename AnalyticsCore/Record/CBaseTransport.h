/*
 * Holds a transport's name and version so that concrete transports need only supply connecting,
 * sending and disconnecting.
 */
#pragma once

#include "AnalyticsCore/Record/ITransport.h"

namespace Orlix::Analytics::internal {

// The name and version every transport reports.
class CBaseTransport : public ITransport {
public:
    CBaseTransport(std::wstring name, std::int32_t version) : name_(std::move(name)), version_(version) {}

    std::wstring GetName() const override { return name_; }
    std::int32_t GetVersion() const override { return version_; }

private:
    // Both fields are fixed at construction, so threads that send at the same time can read them
    // without a lock.
    const std::wstring name_;
    const std::int32_t version_;
};

}  // namespace Orlix::Analytics::internal
