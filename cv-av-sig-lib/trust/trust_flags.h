#pragma once

#include <cstdint>
#include <string>

namespace ctp::trust {

// What the built-in check found out about a file's signatures.
using trust_flags = std::uint64_t;

namespace flags {
inline constexpr trust_flags embedded_signed = 0x1;
inline constexpr trust_flags catalog_signed = 0x2;
inline constexpr trust_flags chained = 0x4;
inline constexpr trust_flags is_corvane = 0x8;
inline constexpr trust_flags is_microsoft = 0x10;
inline constexpr trust_flags is_whql = 0x20;
inline constexpr trust_flags hash_whitelisted = 0x40;  // set only by the optional trust library
inline constexpr trust_flags hash_blacklisted = 0x80;  // set only by the optional trust library
inline constexpr trust_flags fourth_group = 0x100;     // no name in the log
}  // namespace flags

// "[embedded_signed][chained]..." for the named bits that are set; empty for none (and on any failure).
std::string flags_to_string(trust_flags value) noexcept;

}  // namespace ctp::trust
