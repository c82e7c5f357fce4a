#pragma once

#include <cstdint>

namespace platform::registry {

// The current time as a Windows file time: 100-ns intervals since 1601-01-01 UTC.
std::int64_t CurrentFileTime();

}  // namespace platform::registry
