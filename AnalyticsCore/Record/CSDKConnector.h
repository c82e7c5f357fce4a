#pragma once

#include "AnalyticsCore/Record/ITransport.h"

#include <memory>
#include <vector>

namespace Orlix::Analytics {

// Picks the transport for one record: the first registered transport that connects, else the default list (the
// null transport). Lives for one Track.
class CSDKConnector {
public:
    using TransportList = std::vector<std::shared_ptr<internal::ITransport>>;

    CSDKConnector() = default;
    virtual ~CSDKConnector();
    CSDKConnector(const CSDKConnector&) = delete;
    CSDKConnector& operator=(const CSDKConnector&) = delete;

    virtual bool Connect();
    // Stamps the record ("__caller.name", "__transport.name") and sends it through the current transport.
    virtual bool Send(Record& record);
    virtual void Disconnect();
    // Never empty.
    virtual std::shared_ptr<internal::ITransport> PickTransport();

    // True in both cases; a transport already registered is not added twice.
    static bool RegisterTransport(std::shared_ptr<internal::ITransport> transport);
    // False when the transport was not registered.
    static bool UnregisterTransport(const std::shared_ptr<internal::ITransport>& transport);

    static std::shared_ptr<internal::ITransport> FindConnectableTransport(const TransportList& transports);
    static void StampRecord(Record& record, internal::ITransport& transport);

private:
    std::shared_ptr<internal::ITransport> current_;
};

}  // namespace Orlix::Analytics
