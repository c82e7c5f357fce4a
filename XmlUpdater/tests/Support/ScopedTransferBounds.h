#pragma once

#include "XmlUpdater/Download/TransferBounds.h"

namespace XMLUpdater::v3::testing {

// Bounds that trip within seconds: a reply whole within 3 s, a download of at least 1 KiB/s over 2 s.
TransferBounds ShortTransferBounds();

// Puts `bounds` in force for its lifetime, then the built-in ones again.
class ScopedTransferBounds {
public:
    explicit ScopedTransferBounds(const TransferBounds& bounds = ShortTransferBounds());
    ~ScopedTransferBounds();
    ScopedTransferBounds(const ScopedTransferBounds&) = delete;
    ScopedTransferBounds& operator=(const ScopedTransferBounds&) = delete;
};

}  // namespace XMLUpdater::v3::testing
