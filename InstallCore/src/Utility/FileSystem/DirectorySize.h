#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace InstallCore {

// What GetDirectorySize returns for a path that is not a folder.
inline constexpr std::uint64_t kNotADirectorySize = std::numeric_limits<std::uint64_t>::max();

// The sum of the sizes of every regular file below the folder (subfolders included; no link below the folder is
// followed, neither to a folder nor to a file). A file whose size cannot be read counts nothing and is logged at level 1. A folder that cannot
// be opened sums to 0; an error while walking raises std::filesystem::filesystem_error.
std::uint64_t GetDirectorySize(const std::wstring& folder);

}  // namespace InstallCore
