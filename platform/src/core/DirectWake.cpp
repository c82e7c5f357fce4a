#include "platform/core/DirectWake.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace platform {

DirectWake::DirectWake() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "no pipe for a wake-up");
    }
    read_.Reset(fds[0]);
    write_.Reset(fds[1]);
}

void DirectWake::Wake() noexcept {
    const char one = 1;
    // A full pipe already holds a wake.
    [[maybe_unused]] const auto written = ::write(write_.Get(), &one, 1);
}

bool DirectWake::Wait(int timeoutMs) noexcept {
    for (;;) {
        pollfd ready{read_.Get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, timeoutMs);
        if (polled == 0) return false;
        // EINTR waits again for the whole time: callers keep their own deadline.
        if (polled < 0 && errno != EINTR) return false;
        char drained[64];
        if (::read(read_.Get(), drained, sizeof(drained)) > 0) {
            while (::read(read_.Get(), drained, sizeof(drained)) == static_cast<ssize_t>(sizeof(drained))) {
            }
            return true;
        }
    }
}

}  // namespace platform
