#pragma once

#include "platform/core/UniqueFd.h"
#include "platform/core/Win32Error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace platform {

// A program or library file opened for reading parts of it (headers, tables, resources) at given offsets, the way
// the version-information calls read a file without loading it. Reads never go past the size found at the open.
class ImageFile {
public:
    // False with the last error: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED (also for a folder)
    // or ERROR_INVALID_PARAMETER (not a regular file, empty path).
    bool Open(const std::filesystem::path& path) noexcept;

    bool IsOpen() const noexcept { return fd_.IsValid(); }
    std::uint64_t Size() const noexcept { return size_; }

    // Exactly `size` bytes at `offset`; false when they lie outside the file or the read fails.
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const noexcept;

private:
    UniqueFd fd_;
    std::uint64_t size_ = 0;
};

}  // namespace platform
