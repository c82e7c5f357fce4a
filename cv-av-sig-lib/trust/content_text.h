#pragma once

#include "core_tech/outcome.h"
#include "cv-av-sig-lib/trust/content.h"

#include <cstdint>
#include <span>

namespace ctp::trust {

// The name of the content entry in a content cabinet.
inline constexpr wchar_t content_entry_name[] = L"cv-av-trust.bin";

// Parses a content text: one JSON object {"version", "certs": [{"type", "hash", "name"}]} in UTF-8, or in UTF-16
// or UTF-32 recognised by its byte-order mark or zero-byte pattern. A text that does not parse is version 0 with no
// entries. Elements with a kind outside 0..3, a hash that is not 40/64/96 characters, or members of the wrong JSON
// type are logged and skipped; a missing "name" is an empty description.
core_tech::v1::outcome<content> content_from_string(std::span<const std::uint8_t> text) noexcept;

}  // namespace ctp::trust
