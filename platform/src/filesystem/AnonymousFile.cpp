/*
 * Creates files without a name, reads them back and opens the null device. CreateAnonymousFile
 * checks the folder first and makes the file through that folder's descriptor. ReadFromStart uses
 * explicit offsets, so it neither depends on nor moves the descriptor's position.
 */
#include "platform/filesystem/AnonymousFile.h"

#include "platform/filesystem/CheckedFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

UniqueFd CreateAnonymousFile(const std::filesystem::path& folder, std::error_code& error) {
    // The temporary folder of a fresh machine root may not exist yet; it is made as the system makes /tmp.
    CheckedFolderOptions options;
    options.createMissing = true;
    options.mode = 01777;
    options.sharedLast = true;  // the file has no name anybody could take first
    const UniqueFd parent = OpenCheckedAbsoluteFolder(folder, options, error);
    if (!parent) return {};
    // O_TMPFILE makes an inode without a directory entry, so nothing needs deleting later: the
    // file goes when its last descriptor closes.
    UniqueFd file(::openat(parent.Get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!file) error.assign(errno, std::generic_category());
    return file;
}

bool ReadFromStart(int fd, std::size_t maxSize, std::string& content, std::error_code& error) {
    content.clear();
    char buffer[64 * 1024];
    off_t offset = 0;
    while (content.size() < maxSize) {
        const ssize_t got = ::pread(fd, buffer, sizeof(buffer), offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error.assign(errno, std::generic_category());
            return false;
        }
        if (got == 0) break;
        // Cuts the last block to the limit: with a maxSize of 100000 and a first read of 65536, at
        // most 34464 bytes are added. Reaching the limit is still a success.
        content.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(got), maxSize - content.size()));
        offset += got;
    }
    return true;
}

UniqueFd OpenNullInput(std::error_code& error) {
    UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!file) error.assign(errno, std::generic_category());
    return file;
}

UniqueFd OpenNullDevice(std::error_code& error) {
    UniqueFd file(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!file) error.assign(errno, std::generic_category());
    return file;
}

}  // namespace platform
