#pragma once

#include "platform/core/LargeBuffer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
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

    // Told the bytes read so far after each piece of the file has been read (the last call has them all).
    using ReadProgress = std::function<void(std::uint64_t bytesRead)>;
    // The file is read in pieces of this size.
    static constexpr std::size_t kReadPieceSize = 1024 * 1024;

    // Reads the regular file `fd` from its first byte to the end it has now. An empty file cannot be read this way
    // (EINVAL); neither can anything but a regular file. A file that shrinks while it is read fails with EIO; one
    // larger than `maxSize` fails with EFBIG before anything is allocated or read.
    static FileMapping MapWholeFile(int fd, std::error_code& error, const ReadProgress& progress = {},
                                    std::uint64_t maxSize = UINT64_MAX);

    bool IsMapped() const noexcept { return static_cast<bool>(content_); }
    const std::uint8_t* Data() const noexcept { return content_.Data(); }
    std::size_t Size() const noexcept { return content_.Size(); }

private:
    LargeBuffer content_;
};

}  // namespace platform
