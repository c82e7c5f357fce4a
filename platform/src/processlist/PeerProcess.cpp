/*
 * Small helpers for looking at another process: opening its executable, finding the parent's pid,
 * duplicating a descriptor and asking whether a pidfd's process has ended.
 */
#include "platform/processlist/PeerProcess.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace platform {

UniqueFd OpenProcessImage(std::uint32_t pid, std::filesystem::path& path, std::error_code& error) {
    error.clear();
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    UniqueFd image(::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!image) {
        error = std::error_code(errno, std::generic_category());
        return {};
    }
    char buffer[4096];
    // readlink adds no NUL, so the path is built from the returned length.
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (length <= 0) {
        error = std::error_code(length < 0 ? errno : ENOENT, std::generic_category());
        return {};
    }
    path.assign(std::string(buffer, static_cast<std::size_t>(length)));
    return image;
}

std::uint32_t ParentProcessId() noexcept {
    return static_cast<std::uint32_t>(::getppid());
}

UniqueFd DuplicateDescriptor(int fd) noexcept {
    // The duplicate gets the lowest free number from 3 up, so it never lands on standard input,
    // output or error.
    return UniqueFd(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

bool HasProcessEnded(int pidFd) noexcept {
    pollfd entry{pidFd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // A pidfd becomes readable when its process ends. Only a poll that returns 0 means it still
    // runs; a failed poll counts as ended.
    return ready != 0 || (entry.revents & POLLNVAL) != 0;
}

}  // namespace platform
