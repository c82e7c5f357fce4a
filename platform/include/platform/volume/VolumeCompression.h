#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/core/UniqueFd.h"

// The file system's own compression of a file or folder: the inode attribute FS_COMPR_FL, which file systems
// with transparent compression act on. Results are Win32 error codes (0 = success); a volume that does not keep
// the attribute answers ERROR_INVALID_FUNCTION (1), as a volume without compression does.
namespace platform {

inline constexpr std::uint32_t FILE_ATTRIBUTE_COMPRESSED = 0x800;
inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorCantResolveFilename = 1921;

// Opens a file or folder to query or change its attributes; a link is not followed (ERROR_CANT_RESOLVE_FILENAME),
// and only regular files and folders are opened (ERROR_INVALID_FUNCTION otherwise), without blocking.
UniqueFd OpenForCompression(const std::filesystem::path& path, std::uint32_t& error) noexcept;

std::uint32_t QueryCompressedAttribute(int fd, bool& compressed) noexcept;
std::uint32_t SetCompressedAttribute(int fd, bool compressed) noexcept;

// Reads one byte: the first, or the last when `lastByte` (at end of file nothing is read and that is success).
std::uint32_t ReadProbeByte(int fd, bool lastByte) noexcept;

}  // namespace platform
