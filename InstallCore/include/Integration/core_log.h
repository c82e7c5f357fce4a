#pragma once

// The one log call of every library and program.
//
//     CORE_LOG(4, L"Failed to open '%ls'. Error: %lu", path.c_str(), error);
//
// A call site compares its level with log_threshold (one byte load) before anything else: below the threshold
// the arguments are not evaluated and nothing is formatted. Every call site owns one static log_site record whose
// address is what reaches the trace provider. Formats are printf-style wide formats with the wide-format meaning of
// the letters: "%ls" or a bare "%s" (as the XML engine's lines write it) for wide texts, "%hs" or "%S" for narrow
// (UTF-8) texts (core_tech/format_check.h has the whole list). A call whose arguments do not fit its format does not
// compile.

#include <atomic>
#include <cstdint>

#include "Integration/log_site.h"
#include "core_tech/format_check.h"

// Both start at 3 (levels 3 to 6 are produced). Read with relaxed loads, lowered only by log_enable_verbose.
extern std::atomic<std::uint8_t> log_threshold;      // tested at the call site
extern std::atomic<std::int32_t> log_sink_threshold;  // tested again inside core_log

// True when a call at this level would be made (the call-site test as a function, for code that prepares a
// message before logging it).
inline bool log_level_enabled(log_level level) noexcept {
    return log_threshold.load(std::memory_order_relaxed) <= level;
}

// The verbose switch: both thresholds become 1 (log_threshold first). Nothing raises them again.
void log_enable_verbose() noexcept;

// Formats the site's format with the arguments, hides the user information of each URL in the message
// (core_tech::v1::loggable_text) and hands the message to the trace provider. Never fails toward
// its caller: formatting problems give an empty message, a provider that cannot start drops the message.
// Use CORE_LOG rather than calling this directly, so the threshold test happens before the arguments are built.
// The level is a log_level; it is passed as an unsigned int because the parameter before "..." must not be of a
// type that is promoted.
void core_log(const log_site* site, unsigned level, ...) noexcept;

namespace core_log_detail {
// The last path component of a compile-time file path.
consteval const char* file_name_of(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    return name;
}
}  // namespace core_log_detail

#if defined(__FILE_NAME__)
#define CORE_LOG_SOURCE_FILE __FILE_NAME__
#else
#define CORE_LOG_SOURCE_FILE (::core_log_detail::file_name_of(__FILE__))
#endif

// Logs with an explicit static site (for sites whose source name or line is fixed, as in the sinks).
#define CORE_LOG_AT(site_ptr, level, ...)                                                          \
    do {                                                                                           \
        if (::log_threshold.load(::std::memory_order_relaxed) <= static_cast<::log_level>(level)) { \
            ::core_log((site_ptr), static_cast<::log_level>(level) __VA_OPT__(, ) __VA_ARGS__);    \
        }                                                                                          \
    } while (false)

// The call-site form: a static log_site for this line, the threshold test, then the call.
#define CORE_LOG(level, format, ...)                                                               \
    do {                                                                                           \
        CORE_TECH_CHECK_LOG_FORMAT(format __VA_OPT__(, ) __VA_ARGS__);                             \
        if (::log_threshold.load(::std::memory_order_relaxed) <= static_cast<::log_level>(level)) { \
            static constexpr ::log_site core_log_site_{(format), CORE_LOG_SOURCE_FILE, "", __LINE__}; \
            ::core_log(&core_log_site_, static_cast<::log_level>(level) __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                          \
    } while (false)
