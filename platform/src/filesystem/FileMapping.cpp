/*
 * Loads a whole regular file into a memory buffer by plain reads rather than mapping it, so later
 * changes to the file do not show in the result.
 */
#include "platform/filesystem/FileMapping.h"

#include "platform/filesystem/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace platform {

FileMapping FileMapping::MapWholeFile(int fd, std::error_code& error, const ReadProgress& progress,
                                      std::uint64_t maxSize) {
    error.clear();
    FileMapping mapping;
    struct stat facts {};
    if (::fstat(fd, &facts) != 0) {
        error.assign(errno, std::generic_category());
        return mapping;
    }
    // Empty files are refused too, so a successful result holds at least one byte.
    if (!S_ISREG(facts.st_mode) || facts.st_size <= 0) {
        error = std::make_error_code(std::errc::invalid_argument);
        return mapping;
    }
    if (static_cast<std::uint64_t>(facts.st_size) > maxSize) {
        error = std::make_error_code(std::errc::file_too_large);
        return mapping;
    }
    const auto size = static_cast<std::size_t>(facts.st_size);
    LargeBuffer content = LargeBuffer::Allocate(size);
    if (!content) {
        error = std::make_error_code(std::errc::not_enough_memory);
        return mapping;
    }
    content.PrefaultInBackground();
    char* buffer = reinterpret_cast<char*>(content.Data());
    // The last piece is whatever remains. A file that shrinks meanwhile makes ReadFileAt fail with
    // EIO.
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min(kReadPieceSize, size - done);
        int readError = 0;
        if (!ReadFileAt(fd, done, buffer + done, piece, readError)) {
            error.assign(readError, std::generic_category());
            return mapping;
        }
        done += piece;
        if (progress) progress(done);
    }
    // Prefaulting is stopped before the buffer changes hands. The mapping receives it only once
    // complete, so failures return an empty mapping.
    content.StopPrefault();
    mapping.content_ = std::move(content);
    return mapping;
}

}  // namespace platform
