#pragma once

#include <cstdarg>
#include <exception>
#include <system_error>

#include "InstallCore/include/Integration/log_site.h"

// The logging library's own diagnostic log: every message of the library ("[etw] ...") goes here, never through
// the log call, so the logging machinery can report its own failures.
//
// A line goes to "etw.log" in the log folder (UTF-16LE, appended, when the internal logs are switched on), to
// standard output (when they ask for it too), to the debugger output (when the echo switch is on) and, for
// developers, to standard error when $QDX_ETW_SELF_LOG is set to anything but "" or "0"; with all of them off
// nothing is formatted. The line:
//   [<UTC time>]['<image path>'(0x0)][0:<pid>:<tid> (0x0)][<source file name>:<line>] <message>
// or, with an error, ...[<source file name>:<line>][<category>:<value hex>] <message> (<category's text>)
namespace etw_logging::v1 {

inline constexpr char self_log_variable[] = "QDX_ETW_SELF_LOG";

// Never throws. Callers without an error pass {} (value 0).
void self_log(const std::error_code& error, const log_site* site, ...) noexcept;
void vself_log(const std::error_code& error, const log_site* site, va_list arguments) noexcept;
// For catch-all handlers: the error is made from the exception.
void self_log_exception(std::exception_ptr exception, const log_site* site, ...) noexcept;

// "etw.log" in the log folder: opened once per process, at the first line that goes to the file; a failed open is
// not retried. The file is created through the folder without following links, and only in a folder of the
// process's own user. A file of 64 MiB or more is renamed to "etw.log.old" first, so it cannot grow without bound.
inline constexpr char self_log_file_name[] = "etw.log";

namespace testing {
// Closes "etw.log" and lets the next line open it again (tests only).
void reset_self_log_file() noexcept;
}  // namespace testing

// "2024-01-31T12:00:00.000Z" for a system time in 100 ns units since 1970.
void format_iso8601_utc_into(char (&text)[25], long long time_100ns_since_1970) noexcept;

}  // namespace etw_logging::v1

// A static site for one self-log line of this library: the full build path and a fixed line number.
#define ETW_SELF_LOG_SITE(line_number, format_text) \
    ([]() -> const ::log_site* {                    \
        static constexpr ::log_site site_{(format_text), __FILE__, "", (line_number)}; \
        return &site_;                              \
    }())
