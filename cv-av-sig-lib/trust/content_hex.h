#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ctp::trust {

// Two characters per byte, high nibble first, either case; a character that is not a hexadecimal digit counts as
// 0. An odd last character is ignored.
std::vector<std::uint8_t> hex_to_bytes(std::string_view text);

}  // namespace ctp::trust
