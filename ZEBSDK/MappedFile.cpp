#include "ZEBSDK/MappedFile.h"

#include "ZEBSDK/ZebFormat.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>

namespace Orlix {

MappedFile::~MappedFile() { Close(); }

bool MappedFile::Open(const std::filesystem::path& path, int& error, const ReadProgress& progress) {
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
    data_ = platform::LargeBuffer::Allocate(static_cast<std::size_t>(size));
    if (!data_) return false;
    data_.PrefaultInBackground();
    char* buffer = reinterpret_cast<char*>(data_.Data());
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPieceSize, size - done));
        if (!platform::ReadFileAt(fd.Get(), done, buffer + done, piece, error)) {
            data_.Reset();
            return false;
        }
        done += piece;
        if (progress) progress(done);
    }
    data_.StopPrefault();
    size_ = static_cast<std::uint32_t>(size);
    return true;
}

bool MappedFile::Close() noexcept {
    data_.Reset();
    size_ = 0;
    return true;
}

}  // namespace Orlix
