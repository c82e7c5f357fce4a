#include "ZEBSDK/MappedFile.h"

#include "ZEBSDK/ZebFormat.h"
#include "platform/FileSystem.h"

#include <cerrno>
#include <new>

namespace Orlix {

MappedFile::~MappedFile() { Close(); }

bool MappedFile::Open(const std::filesystem::path& path, int& error) {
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
    try {
        data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!platform::ReadFileFromStart(fd.Get(), reinterpret_cast<char*>(data_.get()), size, error)) {
        data_.reset();
        return false;
    }
    size_ = static_cast<std::uint32_t>(size);
    return true;
}

bool MappedFile::Close() noexcept {
    data_.reset();
    size_ = 0;
    return true;
}

}  // namespace Orlix
