/*
 * Reads a whole file into one buffer, leaving free room ahead of its bytes when the caller asks
 * for it. Open works on locals and fills the members only after the last piece has arrived, so a
 * failed call leaves the object empty. Afterwards Data() and Size() describe the file's part of
 * the buffer until TakeBuffer or Close.
 */
#include "ZEBSDK/MappedFile.h"

#include "ZEBSDK/ZebFormat.h"
#include "platform/filesystem/FileSystem.h"

#include <algorithm>
#include <cerrno>

namespace Orlix {

MappedFile::~MappedFile() { Close(); }

bool MappedFile::Open(const std::filesystem::path& path, int& error, const ReadProgress& progress,
                      const RoomAhead& room) {
    Close();
    error = 0;
    platform::UniqueFd fd = platform::OpenFileForReading(path, error);
    if (!fd) return false;
    std::uint64_t size = 0;
    if (!platform::GetFileSize(fd.Get(), size, error)) return false;
    if (size == 0) return false;
    if (size > Internal::v2::zeb_format::kMaxArchiveFileSize) {
        error = EFBIG;
        return false;
    }
    std::size_t ahead = 0;
    if (room) {
        std::uint8_t head[kHeadSize];
        const std::size_t headSize = static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeadSize));
        if (!platform::ReadFileAt(fd.Get(), 0, reinterpret_cast<char*>(head), headSize, error)) return false;
        ahead = room(head, headSize, size);
    }
    platform::LargeBuffer buffer = platform::LargeBuffer::Allocate(ahead + size);
    if (!buffer) {
        error = ENOMEM;
        return false;
    }
    buffer.PrefaultInBackground();
    // With 4096 bytes of room, file byte 0 lands at Data() + 4096 of the buffer.
    char* bytes = reinterpret_cast<char*>(buffer.Data() + ahead);
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min<std::size_t>(kReadPieceSize, size - done);
        if (!platform::ReadFileAt(fd.Get(), done, bytes + done, piece, error)) return false;
        done += piece;
        if (progress) progress(done);
    }
    buffer.StopPrefault();
    buffer_ = std::move(buffer);
    roomAhead_ = ahead;
    size_ = static_cast<std::uint32_t>(size);
    return true;
}

platform::LargeBuffer MappedFile::TakeBuffer() noexcept {
    // Close zeroes the room and the size too, so a caller that needs them must read them before
    // taking the buffer.
    platform::LargeBuffer taken = std::move(buffer_);
    Close();
    return taken;
}

bool MappedFile::Close() noexcept {
    buffer_.Reset();
    roomAhead_ = 0;
    size_ = 0;
    return true;
}

}  // namespace Orlix
