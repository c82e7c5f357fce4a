#pragma once

#include <cstdarg>
#include <cstddef>

// The formatter behind format.h: one pass over the format that writes into a counted buffer and counts the whole
// length. The conventions are documented in core_tech/format.h.
namespace core_tech::v1::detail {

// Returns the length of the whole text, or -1 for a rejected format, a text longer than INT_MAX, or a number whose
// scratch space could not be allocated. Writes at most count - 1 characters and a NUL when count > 0.
int printf_engine(wchar_t* buffer, std::size_t count, const wchar_t* format, va_list args) noexcept;
int printf_engine(char* buffer, std::size_t count, const char* format, va_list args) noexcept;

}  // namespace core_tech::v1::detail
