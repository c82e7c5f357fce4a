#pragma once

#include "platform/core/LargeBuffer.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace Orlix {

// A whole file's bytes, read once into memory of this process, for the time an archive is being loaded: what is
// checked and decoded afterwards cannot change under it. The bytes may sit at the end of a larger buffer, so that
// what is decoded from them can go into the room ahead instead of a buffer of its own. A new object holds nothing.
class MappedFile {
public:
    // Told the bytes read so far after each piece of the file has been read (the last call has them all).
    using ReadProgress = std::function<void(std::uint64_t bytesRead)>;
    // Told the file's first bytes (at most kHeadSize) and its size; answers the room to leave ahead of its bytes.
    using RoomAhead = std::function<std::size_t(const std::uint8_t* head, std::size_t headSize, std::uint64_t size)>;
    // The file is read in pieces of this size.
    static constexpr std::size_t kReadPieceSize = 1024 * 1024;
    static constexpr std::size_t kHeadSize = 128;

    MappedFile() = default;
    virtual ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Fails on a missing or empty file, and with EFBIG on a file larger than an archive may be (known from the
    // open descriptor before anything is allocated or read); `error` receives the errno of a failed open or read.
    // A file that ends before the size it had at the open fails with EIO.
    bool Open(const std::filesystem::path& path, int& error, const ReadProgress& progress = {},
              const RoomAhead& room = {});
    const std::uint8_t* Data() const noexcept { return buffer_ ? buffer_.Data() + roomAhead_ : nullptr; }
    std::uint32_t Size() const noexcept { return size_; }
    // How far into Buffer() the file's bytes start.
    std::size_t RoomAheadSize() const noexcept { return roomAhead_; }
    // The whole buffer, handed over; this object holds nothing afterwards.
    platform::LargeBuffer TakeBuffer() noexcept;
    bool Close() noexcept;

private:
    platform::LargeBuffer buffer_;
    std::size_t roomAhead_ = 0;
    std::uint32_t size_ = 0;
};

}  // namespace Orlix
