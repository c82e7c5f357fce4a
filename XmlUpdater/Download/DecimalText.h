#pragma once

#include <cstdint>
#include <string>

namespace XMLUpdater::v3 {

// Decimal numbers of recorded header values, read as the C run-time's stoll/stoull read them: leading blanks and
// a sign allowed, anything after the digits ignored (stoull wraps a negative number). Text without digits throws
// std::invalid_argument("invalid stoll argument" / "invalid stoull argument"), a value out of range
// std::out_of_range("stoll argument out of range" / "stoull argument out of range").
std::int64_t ParseSigned64(const std::wstring& text);
std::uint64_t ParseUnsigned64(const std::wstring& text);

}  // namespace XMLUpdater::v3
