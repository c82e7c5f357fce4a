#include "platform/testing/SmallFileSystem.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <vector>

namespace platform::testing {

SmallFileSystem::SmallFileSystem(const std::filesystem::path& at, const std::string& options) {
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        at_ = at;
    } else {
        error_ = errno;
    }
}

SmallFileSystem::~SmallFileSystem() {
    if (Mounted()) ::umount2(at_.c_str(), MNT_DETACH);
}

bool SmallFileSystem::FillBytes(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(64 * 1024, 'x');
    bool full = false;
    // Halving the write at each ENOSPC ends at a one-byte write that does not fit: the file system's size bounds
    // the loop.
    for (std::size_t size = block.size(); !full;) {
        if (::write(fd, block.data(), size) >= 0) continue;
        if (errno != ENOSPC) break;
        full = size == 1;
        size = size > 1 ? size / 2 : 1;
    }
    ::close(fd);
    return full;
}

bool SmallFileSystem::FillInodes(const std::filesystem::path& folder) {
    // The file system's inode count bounds the loop.
    for (unsigned long i = 0;; ++i) {
        const int fd = ::open((folder / ("inode-" + std::to_string(i))).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return errno == ENOSPC;
        ::close(fd);
    }
}

}  // namespace platform::testing
