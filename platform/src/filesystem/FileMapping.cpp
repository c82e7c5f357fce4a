#include "platform/FileMapping.h"

#include "platform/FileSystem.h"

#include <cerrno>
#include <sys/stat.h>

namespace platform {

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
    LargeBuffer content = LargeBuffer::Allocate(size);
    if (!content) {
        error = std::make_error_code(std::errc::not_enough_memory);
        return mapping;
    }
    content.PrefaultInBackground();
    int readError = 0;
    const bool read = ReadFileAt(fd, 0, reinterpret_cast<char*>(content.Data()), size, readError);
    content.StopPrefault();
    if (!read) {
        error.assign(readError, std::generic_category());
        return mapping;
    }
    mapping.content_ = std::move(content);
    return mapping;
}

}  // namespace platform
