#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

#include "core_tech/outcome.h"

// WoF-compressed files: their algorithm, whether their compressed data is damaged, taking the compression off,
// and rebuilding their content from the volume as a last resort. Nothing here logs.
namespace core_tech::v1 {

inline constexpr int wof_algorithm_none_value = -1;

struct wof_recovery_options {
    std::wstring_view output_path;  // used when not in place and not empty; else the file + ".recovered"
    bool in_place = false;
};

// The WoF algorithm of the item, -1 when it is not WoF-backed.
outcome<int> is_wof_compressed(int handle) noexcept;
outcome<int> is_wof_compressed(std::wstring_view path) noexcept;
outcome<bool> wof_is_corrupt(std::wstring_view path) noexcept;
// True when the backing is gone, false when it is to be removed through the reparse point.
outcome<bool> delete_external_backing(int handle) noexcept;
outcome<void> remove_wof_compression(std::wstring_view path) noexcept;
// The bytes rebuilt.
outcome<std::uint64_t> recover_wof_file(std::wstring_view path, const wof_recovery_options& options) noexcept;
// Puts the rebuilt file in place of the file, keeping "<file>.wof-corrupt" as the way back while it swaps. When
// the swap fails and the file cannot be moved back either, the content survives only as that backup: the backup
// is kept and the result is generic state_not_recoverable (131) instead of the swap's error.
outcome<void> replace_inplace(std::wstring_view file, std::wstring_view rebuilt) noexcept;
// "\\?\" or "\??\" dropped; generic 22 without a drive letter (every path of this machine).
outcome<void> check_volume_path(std::wstring_view path) noexcept;

}  // namespace core_tech::v1
