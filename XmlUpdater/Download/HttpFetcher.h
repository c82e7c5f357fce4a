#pragma once

#include "XmlUpdater/Download/HttpFetchConnection.h"
#include "XmlUpdater/Download/IFetchHandler.h"

#include <atomic>
#include <string>
#include <system_error>

namespace XMLUpdater::v3 {

// One HTTP transaction of the resumable fetcher: a GET made conditional (and ranged) by what the handler
// recorded last time, whose response headers and body go to the handler. Returns the result (FetchResult.h, or
// one of the network failures 12002, 12007, 12029, 12030); every other failure throws. A stop request throws
// std::logic_error("Notify stop").
class HttpFetcher {
public:
    static constexpr std::size_t kReadSize = 64 * 1024;

    // `target` is the path and query as sent (escaped).
    static std::error_code fetch(HttpFetchConnection& connection, IFetchHandler& handler, const std::string& target,
                                 const std::atomic<bool>& stop);
};

}  // namespace XMLUpdater::v3
