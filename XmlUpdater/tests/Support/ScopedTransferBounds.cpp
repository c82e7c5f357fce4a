/*
 * Overrides the transfer bounds while a scope object lives; its destructor clears the override
 * instead of restoring an earlier one, so an inner scope would also end an outer one.
 */
#include "XmlUpdater/tests/Support/ScopedTransferBounds.h"

namespace XMLUpdater::v3::testing {

TransferBounds ShortTransferBounds() {
    TransferBounds bounds;
    bounds.reply.whole = std::chrono::milliseconds(3000);
    bounds.download.minimumBytesPerSecond = 1024;
    bounds.download.slowFor = std::chrono::seconds(2);
    return bounds;
}

ScopedTransferBounds::ScopedTransferBounds(const TransferBounds& bounds) { SetTransferBoundsForTesting(bounds); }

ScopedTransferBounds::~ScopedTransferBounds() { SetTransferBoundsForTesting(std::nullopt); }

}  // namespace XMLUpdater::v3::testing
