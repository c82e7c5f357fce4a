/*
 * Renders trust flags as bracketed names for the log, by testing the value against a fixed table
 * of bits.
 */
#include "cv-av-sig-lib/trust/trust_flags.h"

#include <array>
#include <utility>

namespace ctp::trust {

std::string flags_to_string(trust_flags value) noexcept {
    static constexpr std::array<std::pair<trust_flags, const char*>, 8> names{{
        {flags::embedded_signed, "[embedded_signed]"},
        {flags::catalog_signed, "[catalog_signed]"},
        {flags::chained, "[chained]"},
        {flags::is_corvane, "[is_corvane]"},
        {flags::is_microsoft, "[is_microsoft]"},
        {flags::is_whql, "[is_whql]"},
        {flags::hash_whitelisted, "[hash_whitelisted]"},
        {flags::hash_blacklisted, "[hash_blacklisted]"},
    }};
    try {
        std::string text;
        for (const auto& [bit, name] : names) {
            // Names follow table order, and bits without an entry are dropped: 0x109 gives
            // "[embedded_signed][is_corvane]", and 0x100 alone gives an empty string.
            if ((value & bit) != 0) text += name;
        }
        return text;
    } catch (...) {
        // A description only: without memory for it the flags are described by nothing.
        return {};
    }
}

}  // namespace ctp::trust
