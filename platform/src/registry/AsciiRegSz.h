#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform::registry {

// REG_SZ is stored as UTF-16 with its terminator; these are for texts known to be ASCII (ids, GUIDs).
template <class Char>
std::vector<std::uint8_t> AsciiRegSzOf(std::basic_string_view<Char> text) {
    std::vector<std::uint8_t> data;
    data.reserve(text.size() * 2 + 2);
    for (Char c : text) {
        data.push_back(static_cast<std::uint8_t>(c));
        data.push_back(0);
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

inline std::vector<std::uint8_t> AsciiRegSz(std::string_view text) { return AsciiRegSzOf(text); }
inline std::vector<std::uint8_t> AsciiRegSz(std::wstring_view text) { return AsciiRegSzOf(text); }

}  // namespace platform::registry
