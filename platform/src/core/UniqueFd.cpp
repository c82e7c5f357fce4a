/*
 * Swaps in a new descriptor, then closes the old one with errno preserved.
 */
#include "platform/core/UniqueFd.h"

#include <cerrno>
#include <unistd.h>

namespace platform {

void UniqueFd::Reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd);
    // Resetting to the descriptor already held must not close it.
    if (old >= 0 && old != fd) {
        const int saved = errno;
        ::close(old);
        errno = saved;
    }
}

}  // namespace platform
