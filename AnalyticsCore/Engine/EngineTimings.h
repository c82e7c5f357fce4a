#pragma once

#include "AnalyticsCore/Engine/TerminateDelay.h"

#include <chrono>

namespace Orlix::Analytics {

// How long Start waits for the bootstrap text to finish loading before it gives up and stops the script thread.
inline constexpr std::chrono::milliseconds kBootstrapLoadWait{60'000};
// How long Stop waits, after raising the transfer abort, for the queued stop signal to reach the scripts.
inline constexpr std::chrono::milliseconds kStopSignalWait{2'000};

// The engine's waits; tests shorten them.
struct EngineTimings {
    std::chrono::milliseconds bootstrapLoadWait = kBootstrapLoadWait;
    std::chrono::milliseconds maximumDrainDelay = kMaximumTerminateDelay;
    std::chrono::milliseconds stopSignalWait = kStopSignalWait;
};

}  // namespace Orlix::Analytics
