#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace XMLUpdater::v3 {

// What a download does with a response while it arrives. Returning false from either call ends the transfer.
class IHttpResponseReceiver {
public:
    virtual ~IHttpResponseReceiver() = default;
    // Once, when the final response head is complete. `contentLength` is empty without a Content-Length header.
    virtual bool OnHead(long status, std::optional<std::uint64_t> contentLength) = 0;
    // For every piece of the body, in order.
    virtual bool OnBody(const std::uint8_t* data, std::size_t length) = 0;
};

}  // namespace XMLUpdater::v3
