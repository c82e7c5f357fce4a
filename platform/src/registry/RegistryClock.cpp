#include "RegistryClock.h"

#include <chrono>

namespace platform::registry {

namespace {
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;
}  // namespace

std::int64_t CurrentFileTime() {
    const auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    return kUnixEpochAsFileTime + std::chrono::duration_cast<Ticks>(sinceUnixEpoch).count();
}

}  // namespace platform::registry
