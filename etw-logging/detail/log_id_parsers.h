#pragma once

#include <cstddef>
#include <cstdint>

// The numeric fields of a rolling log-file name. Both answer 0 for any failure (and self-log why); neither throws.
namespace etw_logging::v1 {

// Up to 64 characters of hexadecimal digits (the low byte of each character counts), no sign or prefix.
std::uint64_t parse_sort_id(const wchar_t* text, std::size_t length) noexcept;
// Decimal, leading zeros skipped, at most 4294967295.
std::uint32_t parse_sequence_id(const wchar_t* text, std::size_t length) noexcept;

}  // namespace etw_logging::v1
