#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// A file time or clock reading as nanoseconds since its epoch, the form file identities and freshness checks compare.
inline std::int64_t TimespecNanoseconds(const timespec& time) noexcept {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

}  // namespace platform
