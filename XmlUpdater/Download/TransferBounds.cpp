/*
 * Hands out the time and speed limits for transfers: the override if one is set, otherwise values
 * built from the constants here. Callers get copies, so a later change of the override does not
 * touch limits already handed out.
 */
#include "XmlUpdater/Download/TransferBounds.h"

#include <mutex>

namespace XMLUpdater::v3 {
namespace {

constexpr std::chrono::milliseconds kWholeReply{60000};
constexpr std::uint32_t kMinimumDownloadSpeed = 1024;
constexpr std::chrono::seconds kSlowDownloadWindow{60};

std::mutex boundsMutex;
std::optional<TransferBounds> boundsForTesting;

}  // namespace

TransferBounds CurrentTransferBounds() {
    {
        // The lock covers both the test and the copy, so the override cannot be reset between
        // them.
        std::scoped_lock lock(boundsMutex);
        if (boundsForTesting) return *boundsForTesting;
    }
    TransferBounds bounds;
    // Fields not set here keep 0: a reply has no speed floor, a download no total time limit.
    bounds.reply.whole = kWholeReply;
    bounds.download.minimumBytesPerSecond = kMinimumDownloadSpeed;
    bounds.download.slowFor = kSlowDownloadWindow;
    return bounds;
}

TransferBound BoundFor(TransferKind kind) {
    const TransferBounds bounds = CurrentTransferBounds();
    return kind == TransferKind::Reply ? bounds.reply : bounds.download;
}

void SetTransferBoundsForTesting(std::optional<TransferBounds> bounds) {
    std::scoped_lock lock(boundsMutex);
    boundsForTesting = bounds;
}

}  // namespace XMLUpdater::v3
