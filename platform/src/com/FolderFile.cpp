/*
 * Reads a whole regular file, named relative to an open folder descriptor, into memory up to a
 * size limit. The content counts only when the result is true.
 */
#include "platform/com/FolderFile.h"

#include "platform/core/UniqueFd.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool ReadFileInFolder(int folderFd, const std::string& name, std::size_t maxBytes, std::vector<std::uint8_t>& content,
                      std::error_code& error) {
    content.clear();
    // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
    // hanging on a FIFO without a writer.
    UniqueFd file(::openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file) {
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    struct stat status{};
    if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    if (static_cast<std::uint64_t>(status.st_size) > maxBytes) {
        error = std::make_error_code(std::errc::file_too_large);
        return false;
    }
    content.resize(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t got = ::read(file.Get(), content.data() + done, content.size() - done);
        if (got < 0 && errno == EINTR) continue;
        // End of file before the measured size means the file shrank meanwhile, which is reported
        // as an I/O error.
        if (got <= 0) {
            error = got == 0 ? std::make_error_code(std::errc::io_error) : std::error_code(errno, std::generic_category());
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    error.clear();
    return true;
}

}  // namespace platform
