#include "AnalyticsCore/Http/TransferAbort.h"

#include <atomic>

namespace Orlix::Analytics {
namespace {

std::atomic<bool>& Raised() noexcept {
    static std::atomic<bool> raised{false};
    return raised;
}

}  // namespace

void TransferAbort::Raise() noexcept { Raised().store(true); }

void TransferAbort::Lower() noexcept { Raised().store(false); }

bool TransferAbort::IsRaised() noexcept { return Raised().load(); }

}  // namespace Orlix::Analytics
