#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// printf-style formatting into standard strings, with a formatter of our own so that the result can be measured
// first and does not depend on the process locale.
//
// Format conventions (those of the Windows C run-time, which the system's format strings are written for):
// - Width letters: %ls / %ws always a wide text, %hs always a narrow (UTF-8) text; a bare %s is the format's own
//   width (wide in a wide format, narrow in a narrow one) and %S the other one. Likewise %lc / %wc, %hc, %c, %C.
//   Narrow text is decoded as UTF-8 whatever the locale (ill-formed bytes become U+FFFD); wide text written into
//   a narrow result is encoded as UTF-8.
// - Integers: %d %i %u %o %x %X with hh, h, (none) = 32-bit, l = 32-bit (long is 32 bits on Windows: %lu and %lx
//   take a DWORD), ll / I64 / j / q = 64-bit, z / I / t = pointer-sized, I32 = 32-bit.
// - %f %F %e %E %g %G %a %A take a double (L: long double); %p prints 16 upper-case hex digits without a prefix;
//   %% a percent sign. Flags - + blank # 0, width and precision (also as *) as in C.
// - A precision on a text counts the characters read from the argument (bytes of a narrow text), so
//   %.*ls / %.*hs print counted texts that need not be NUL-terminated. A null text prints "(null)".
// - Rejected: %n, unknown conversions, a format that ends inside a conversion. A rejected format measures as -1.
namespace core_tech::v1 {

// Largest lengths of a formatted wide and narrow result.
inline constexpr std::size_t max_wide_format_length = 0x7FFFFFFD;
inline constexpr std::size_t max_narrow_format_length = 0x7FFFFFFE;

// The C99 snprintf contract: writes at most count - 1 characters and a NUL (nothing when count is 0; buffer may
// then be null) and returns the length of the whole text, or -1 for a rejected format or a text longer than
// INT_MAX (or when scratch space for a number longer than 511 characters cannot be had). Never throws; allocates
// only that scratch space.
int vformat_wide_counted(wchar_t* buffer, std::size_t count, const wchar_t* format, va_list args) noexcept;
int format_wide_counted(wchar_t* buffer, std::size_t count, const wchar_t* format, ...) noexcept;
int vformat_narrow_counted(char* buffer, std::size_t count, const char* format, va_list args) noexcept;
int format_narrow_counted(char* buffer, std::size_t count, const char* format, ...) noexcept;

// Throwing forms (allocation and length errors propagate). A rejected format gives an empty result.
std::wstring format_wide(const wchar_t* format, ...);
std::string format_narrow(const char* format, ...);
void format_wide_into(std::wstring& target, const wchar_t* format, ...);
void vformat_wide_into(std::wstring& target, const wchar_t* format, va_list args);
void vformat_narrow_into(std::string& target, const char* format, va_list args);
// Appends; returns the new length, or -1 (target unchanged) for a rejected format. Grows with headroom of one
// more text length so that many appends reallocate only logarithmically often.
int append_format_wide(std::wstring& target, const wchar_t* format, ...);
int vappend_format_wide(std::wstring& target, const wchar_t* format, va_list args);

// Non-throwing forms: any exception gives the empty string (append: target keeps what it had then).
std::wstring vformat_wide(const wchar_t* format, va_list args) noexcept;
std::wstring format_wide_flagged(const wchar_t* format, ...) noexcept;
std::string format_narrow_flagged(const char* format, ...) noexcept;
void append_format_wide_flagged(std::wstring& target, const wchar_t* format, ...) noexcept;

// Every occurrence of `what` replaced by `with`, searching on after each inserted replacement; an empty `what`
// changes nothing.
std::wstring replace_all(std::wstring text, const wchar_t* what, std::size_t what_length, const wchar_t* with,
                         std::size_t with_length);

// A NUL-terminated copy of a counted wide text, for passing it where a terminated text is needed.
std::wstring terminated_copy(const wchar_t* text, std::size_t length);

// Empty for an empty text (length 0), otherwise a NUL-terminated copy: the character behind a counted text is never
// read, because a fault there cannot be caught on this platform. Callers use the copy when it is not empty; for
// length 0 the text is empty and must be used as "" (not through the caller's pointer, which may point into a
// longer text).
std::wstring terminated_copy_if_needed(const wchar_t* text, std::size_t length);

}  // namespace core_tech::v1
