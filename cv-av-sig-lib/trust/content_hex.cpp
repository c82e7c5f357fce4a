/*
 * Decodes digest text two characters at a time and never reports an error, so callers check the
 * length.
 */
#include "cv-av-sig-lib/trust/content_hex.h"

namespace ctp::trust {

namespace {

std::uint8_t nibble(char c) noexcept {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return 0;
}

}  // namespace

std::vector<std::uint8_t> hex_to_bytes(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    // Testing i + 1 keeps both reads inside the text: "A1f" gives the single byte 0xA1.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>((nibble(text[i]) << 4) | nibble(text[i + 1])));
    return bytes;
}

}  // namespace ctp::trust
