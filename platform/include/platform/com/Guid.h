#pragma once

#include <cstdint>

namespace platform {

// A 128-bit identifier with the Windows field layout, so its binary and text forms match what other programs
// write.
struct GUID {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};

    friend bool operator==(const GUID&, const GUID&) = default;
};
static_assert(sizeof(GUID) == 16);

}  // namespace platform
