#pragma once

#include <cstdint>

// The record of one log call site and the levels, shared by the log call and the logging library's own log.

// 1 verbose, 2 warning, 3 information, 4 error, 5 critical, 6 always.
using log_level = std::uint8_t;

inline constexpr log_level log_level_verbose = 1;
inline constexpr log_level log_level_warning = 2;
inline constexpr log_level log_level_info = 3;
inline constexpr log_level log_level_error = 4;
inline constexpr log_level log_level_critical = 5;
inline constexpr log_level log_level_always = 6;

// The letter of a level in debugger lines: from "? WIEX!" by level; '?' for 0 and anything above 6.
inline wchar_t log_level_letter(log_level level) noexcept {
    constexpr wchar_t letters[] = L"? WIEX!";
    return level <= 6 ? letters[level] : L'?';
}

// Static, never freed; one per call site. Its address is what the trace provider reads file, function and line
// from.
struct log_site {
    const wchar_t* format;    // printf-style wide format
    const char* source_file;  // the file name only in program code; a full build path inside the logging library
    const char* function;     // normally "", may be null
    std::int32_t line;
};
