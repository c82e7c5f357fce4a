#pragma once

#include "platform/LargeBuffer.h"

#include <cstddef>
#include <cstdint>
#include <system_error>

// The whole content of an open file, read once through a descriptor the caller already opened (and checked) into
// memory of this process. A file that is cut short or rewritten afterwards changes nothing read through it and
// cannot fault the process, as a shared view of the file could; the copy outlives the descriptor.
namespace platform {

class FileMapping {
public:
    FileMapping() = default;
    FileMapping(FileMapping&& other) noexcept = default;
    FileMapping& operator=(FileMapping&& other) noexcept = default;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    ~FileMapping() = default;

    // Reads the regular file `fd` from its first byte to the end it has now. An empty file cannot be read this way
    // (EINVAL); neither can anything but a regular file. A file that shrinks while it is read fails with EIO.
    static FileMapping MapWholeFile(int fd, std::error_code& error);

    bool IsMapped() const noexcept { return static_cast<bool>(content_); }
    const std::uint8_t* Data() const noexcept { return content_.Data(); }
    std::size_t Size() const noexcept { return content_.Size(); }

private:
    LargeBuffer content_;
};

}  // namespace platform
