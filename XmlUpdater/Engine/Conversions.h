#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace XMLUpdater::v3 {

// UTF-8 to wide text; ill-formed sequences become U+FFFD. A count below zero gives an error text, which like
// every error text of these conversions begins with "[".
std::wstring str_to_wstr(const char* bytes, std::ptrdiff_t count);
std::string wstr_to_str(const wchar_t* text, std::ptrdiff_t count);

// Exactly "TRUE" or "FALSE" (case-sensitive); anything else logs and fails, leaving `value` unchanged.
bool TryParseBool(const std::wstring& text, bool& value);

// The whole text as a 32-bit signed decimal: leading white space and a sign are accepted, nothing may follow the
// number, and the number must fit.
bool TryParseInt(const std::wstring& text, std::int32_t& value);

}  // namespace XMLUpdater::v3
