#include "platform/FileMapping.h"

#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>
#include <utility>

namespace platform {

FileMapping::FileMapping(FileMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
    if (this != &other) {
        Release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

FileMapping::~FileMapping() { Release(); }

void FileMapping::Release() noexcept {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
}

FileMapping FileMapping::MapWholeFile(int fd, std::error_code& error) {
    error.clear();
    FileMapping mapping;
    struct stat facts {};
    if (::fstat(fd, &facts) != 0) {
        error.assign(errno, std::generic_category());
        return mapping;
    }
    if (!S_ISREG(facts.st_mode) || facts.st_size <= 0) {
        error = std::make_error_code(std::errc::invalid_argument);
        return mapping;
    }
    const auto size = static_cast<std::size_t>(facts.st_size);
    void* view = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (view == MAP_FAILED) {
        error.assign(errno, std::generic_category());
        return mapping;
    }
    // Read once from front to back: let the kernel read ahead generously.
    ::madvise(view, size, MADV_SEQUENTIAL);
    mapping.data_ = static_cast<const std::uint8_t*>(view);
    mapping.size_ = size;
    return mapping;
}

}  // namespace platform
