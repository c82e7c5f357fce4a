#include "platform/loading/ImageFile.h"

#include "platform/core/ErrnoCodes.h"
#include "platform/core/LastError.h"
#include "platform/filesystem/FileSystem.h"

#include <cerrno>
#include <unistd.h>

namespace platform {
namespace {

// An image is opened as a file is: a path that runs through a file is a path not found.
DWORD OpenFailure(int error) { return Win32ErrorFromErrno(error, {errno_meaning::kPathThroughAFile}); }

}  // namespace

bool ImageFile::Open(const std::filesystem::path& path) noexcept {
    fd_.Reset();
    size_ = 0;
    if (path.empty()) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return false;
    }
    int error = 0;
    UniqueFd fd = OpenFileForReading(path, error);
    std::uint64_t size = 0;
    if (!fd.IsValid() || !GetFileSize(fd.Get(), size, error)) {
        SetLastError(OpenFailure(error));
        return false;
    }
    fd_ = std::move(fd);
    size_ = size;
    return true;
}

bool ImageFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const noexcept {
    if (!fd_.IsValid() || offset > size_ || size > size_ - offset) return false;
    auto* target = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd_.Get(), target + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // an error, or the file shrank since it was opened
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace platform
