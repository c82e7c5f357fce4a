#pragma once

// Error reports: a failing function returns its code and reports the failure once, where it happened, as one log
// line of a fixed shape (and, for real errors, through the error sink).
//
//     return core_tech::v1::make_errc_error(EINVAL, CORE_ERROR_LOCATION(L"core.wof"), L"bad path '%ls'", path);
//
// Line shapes: "%ls" / "[tag] %ls" without an error; "[category:0xVALUE] message (category text)" followed by the
// context entries, each on its own line, with "[tag]" in front when the location has one.

#include <cstdarg>
#include <exception>
#include <string>
#include <system_error>

#include "core_tech/error_context.h"
#include "core_tech/error_location.h"
#include "core_tech/outcome.h"

namespace core_tech::v1 {

// Kinds of source handed to make_error_report.
enum class error_report_mode : int { error_code = 0, exception = 1, exception_pointer = 2 };

// What make_error_report reports; only the member that matches the mode is read.
struct error_report_source {
    std::error_code code;
    const std::exception* exception = nullptr;
    std::exception_ptr pointer;
};

// Writes one report and returns {code, category}. Never throws.
std::error_code report_error(const error_location& location, const std::wstring& message,
                             const error_context_interface* context, int code,
                             const std::error_category& category) noexcept;

// The common path of the builders: formats the message (unless the location is silent), classifies the source and
// writes the report. Never throws.
std::error_code make_error_report(error_report_mode mode, const error_report_source& source,
                                  const error_location& location, const error_context_interface* context,
                                  const wchar_t* format, va_list args) noexcept;

std::error_code make_error(std::error_code code, const error_location& location, const wchar_t* format,
                           ...) noexcept;
// {errc, generic category}.
std::error_code make_errc_error(int errc, const error_location& location, const wchar_t* format, ...) noexcept;
// The outcome's code and context; {0, system} when it holds a value.
std::error_code wrap_error_code(std::error_code code, const error_context_interface* context,
                                const error_location& location, const wchar_t* format, va_list args) noexcept;
template <typename T>
std::error_code wrap_error(const outcome<T>& result, const error_location& location, const wchar_t* format,
                           ...) noexcept {
    va_list args;
    va_start(args, format);
    const bool failed = result.state() == detail::outcome_has_error;
    const std::error_code code =
        wrap_error_code(result.error(), failed ? result.error_record().context() : nullptr, location, format, args);
    va_end(args);
    return code;
}
// Classifies the exception: std::system_error its own code, std::bad_alloc generic 12, other std::exception and
// anything else generic 4.
std::error_code make_error_from_exception(std::exception_ptr exception, const error_location& location,
                                          const wchar_t* format, ...) noexcept;
// The code of the exception being handled (call inside a catch block); logs nothing.
std::error_code make_error_from_current_exception() noexcept;

// Reports (without context) and throws std::system_error with the code and the message as UTF-8 (characters above
// 0x7F as blanks when the message is not valid Unicode).
[[noreturn]] void throw_error(const error_location& location, const std::wstring& message, std::error_code code);

// Text of the exception being handled: "'what' [category:0xVALUE]", "'what'" or "unknown exception"; empty when
// building it fails.
std::wstring describe_current_exception() noexcept;

}  // namespace core_tech::v1
