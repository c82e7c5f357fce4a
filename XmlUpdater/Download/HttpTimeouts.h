#pragma once

#include <cstdint>

namespace XMLUpdater::v3 {

// The engine's four HTTP time-outs in milliseconds; 0 means no limit for that step.
struct HttpTimeouts {
    std::uint32_t resolve = 0;
    std::uint32_t connect = 60000;
    std::uint32_t send = 30000;
    std::uint32_t receive = 30000;  // the longest a transfer may sit without receiving a byte
};

}  // namespace XMLUpdater::v3
