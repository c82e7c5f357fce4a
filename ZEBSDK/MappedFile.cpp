#include "ZEBSDK/MappedFile.h"

#include "ZEBSDK/ZebFormat.h"
#include "platform/filesystem/FileSystem.h"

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
    std::error_code readError;
    data_ = platform::FileMapping::MapWholeFile(fd.Get(), readError, progress,
                                                Internal::v2::zeb_format::kMaxArchiveFileSize);
    if (!data_.IsMapped()) {
        error = readError.value();
        return false;
    }
    size_ = static_cast<std::uint32_t>(data_.Size());
    return true;
}

bool MappedFile::Close() noexcept {
    data_ = platform::FileMapping();
    size_ = 0;
    return true;
}

}  // namespace Orlix
