#include "platform/Console.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

int FdOf(ConsoleStream stream) noexcept {
    return stream == ConsoleStream::Output ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

bool WriteConsoleText(ConsoleStream stream, std::string_view text) noexcept {
    const int fd = FdOf(stream);
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool IsConsoleStreamOpen(ConsoleStream stream) noexcept {
    return ::fcntl(FdOf(stream), F_GETFD) != -1;
}

}  // namespace platform
