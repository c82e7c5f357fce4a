#pragma once

#include <cstdint>

#include "Integration/log_site.h"

namespace core_tech::v1 {

// Flags of an error location.
inline constexpr std::uint32_t error_flag_no_sink = 1;  // logged, but not handed to the error sink
inline constexpr std::uint32_t error_flag_strict = 2;   // value 0 at level 4 or 5 is a broken invariant
inline constexpr std::uint32_t error_flag_silent = 8;   // nothing formatted, logged or sunk: only the code returns

inline constexpr std::uint8_t error_level_default = 4;

// Where an error is reported. The leading fields have the layout of a log site, so that the report writer can pass
// a copy of them, with its own format filled in, to the log call.
struct error_location {
    const wchar_t* format = nullptr;  // always null here: the writer puts its own format in a copy
    const char* source_file = nullptr;
    const char* function = nullptr;  // null or empty
    std::int32_t line = 0;
    const wchar_t* tag = nullptr;  // printed in brackets at the start of the line; may be null
    std::uint32_t flags = 0;
    std::uint8_t level = error_level_default;

    constexpr error_location() noexcept = default;
    // The log-site form (format slot first); tag, flags and level default to an untagged error.
    constexpr error_location(const wchar_t* format_slot, const char* file, const char* function_name,
                             std::int32_t source_line, const wchar_t* tag_text = nullptr,
                             std::uint32_t flag_bits = 0, std::uint8_t report_level = error_level_default) noexcept
        : format(format_slot), source_file(file), function(function_name), line(source_line), tag(tag_text),
          flags(flag_bits), level(report_level) {}
    // From the reporting site's file and line.
    constexpr error_location(const char* file, std::int32_t source_line, const wchar_t* tag_text,
                             std::uint32_t flag_bits = 0, std::uint8_t report_level = error_level_default) noexcept
        : source_file(file), line(source_line), tag(tag_text), flags(flag_bits), level(report_level) {}
    // From a complete log-site record plus {tag, flags, level}.
    constexpr error_location(const log_site& site, const wchar_t* tag_text, std::uint32_t flag_bits,
                             std::uint8_t report_level) noexcept
        : format(site.format), source_file(site.source_file), function(site.function), line(site.line),
          tag(tag_text), flags(flag_bits), level(report_level) {}

    constexpr bool has_flag(std::uint32_t flag) const noexcept { return (flags & flag) != 0; }
};

}  // namespace core_tech::v1

// The location of the current line: CORE_ERROR_LOCATION(L"core.wof") or CORE_ERROR_LOCATION(L"core.wof", flags, 6).
#if defined(__FILE_NAME__)
#define CORE_ERROR_LOCATION(...) ::core_tech::v1::error_location(__FILE_NAME__, __LINE__, __VA_ARGS__)
#else
#define CORE_ERROR_LOCATION(...) ::core_tech::v1::error_location(__FILE__, __LINE__, __VA_ARGS__)
#endif
