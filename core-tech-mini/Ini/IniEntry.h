#pragma once

#include <cstdint>
#include <string>

namespace CoreTech_mini {

struct IniEntry {
    std::wstring text;
    bool scrambled = false;
    std::uint32_t type = 1;  // 1 text, 4 integer
};

}  // namespace CoreTech_mini
