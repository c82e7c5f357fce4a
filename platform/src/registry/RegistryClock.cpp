#include "RegistryClock.h"
#include "platform/core/FileTime.h"

#include <chrono>

namespace platform::registry {

std::int64_t CurrentFileTime() {
    const auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    return kUnixEpochAsFileTime + std::chrono::duration_cast<Ticks>(sinceUnixEpoch).count();
}

}  // namespace platform::registry
