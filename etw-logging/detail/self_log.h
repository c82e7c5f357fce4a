#pragma once

#include <system_error>

#include "InstallCore/include/Integration/log_site.h"

// The logging library's own diagnostic log: every message of the library ("[etw] ...") goes here, never through
// the log call, so the logging machinery can report its own failures.
//
// For now a line goes to standard error when $QDX_ETW_SELF_LOG is set to anything but "" or "0", and to the
// debugger output when the echo switch is on; otherwise nothing is formatted. The line:
//   [<UTC time>]['<image path>'(0x0)][0:<pid>:<tid> (0x0)][<source file name>:<line>] <message>
// or, with an error, ...[<source file name>:<line>][<category>:<value hex>] <message> (<category's text>)
namespace etw_logging::v1 {

inline constexpr char self_log_variable[] = "QDX_ETW_SELF_LOG";

// Never throws. Callers without an error pass {} (value 0).
void self_log(const std::error_code& error, const log_site* site, ...) noexcept;

// "2024-01-31T12:00:00.000Z" for a system time in 100 ns units since 1970.
void format_iso8601_utc_into(char (&text)[25], long long time_100ns_since_1970) noexcept;

}  // namespace etw_logging::v1

// A static site for one self-log line of this library: the full build path and a fixed line number.
#define ETW_SELF_LOG_SITE(line_number, format_text) \
    ([]() -> const ::log_site* {                    \
        static constexpr ::log_site site_{(format_text), __FILE__, "", (line_number)}; \
        return &site_;                              \
    }())
