#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

// Idempotent setters of a file's or a folder tree's compression: nothing is sent when the item already is in the
// requested state. "recursive" sets every entry below a folder as well (each on its own); a failure of one entry
// never stops the walk and the first failure is the result. Links are never followed: a link met on the way is
// left alone, and a path that is a link fails.
namespace core_tech::v1 {

inline constexpr std::uint16_t compression_format_none = 0;
inline constexpr std::uint16_t compression_format_default = 1;

// WoF algorithms; -1 removes WoF compression.
inline constexpr int wof_algorithm_none = -1;
inline constexpr int wof_algorithm_xpress4k = 0;
inline constexpr int wof_algorithm_lzx = 1;
inline constexpr int wof_algorithm_xpress8k = 2;
inline constexpr int wof_algorithm_xpress16k = 3;

std::error_code set_ntfs_compression(std::wstring_view path, bool enable, bool recursive) noexcept;
std::error_code set_ntfs_compression(int handle, bool enable, bool recursive) noexcept;
std::error_code set_wof_compression(std::wstring_view path, int algorithm, bool recursive) noexcept;
std::error_code set_wof_compression(int handle, int algorithm, bool recursive) noexcept;

}  // namespace core_tech::v1
