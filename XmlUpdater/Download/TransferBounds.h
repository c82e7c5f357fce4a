#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace XMLUpdater::v3 {

// What bounds one transfer as a whole, besides the per-step time-outs (which a trickle of bytes never trips).
// A transfer that exceeds its bound fails as a time-out (12002): a connection failure.
struct TransferBound {
    std::chrono::milliseconds whole{0};       // the whole exchange, connecting included; 0: no limit
    std::uint32_t minimumBytesPerSecond = 0;  // 0: no speed floor
    std::chrono::seconds slowFor{0};          // how long the speed may stay below the floor
};

struct TransferBounds {
    TransferBound reply;     // the update-check reply and WEBAPI: whole within 60 s
    TransferBound download;  // scripts, DOWNLOAD and the resumable fetcher: at least 1 KiB/s over 60 s
};

enum class TransferKind { Download, Reply };

// The bounds in force: the built-in ones unless a test set others.
TransferBounds CurrentTransferBounds();
TransferBound BoundFor(TransferKind kind);

// Tests only: bounds that trip in seconds instead of a minute; std::nullopt restores the built-in ones.
void SetTransferBoundsForTesting(std::optional<TransferBounds> bounds);

}  // namespace XMLUpdater::v3
