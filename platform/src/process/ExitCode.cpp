#include "platform/process/ExitCode.h"

#include "ExitCodeWriter.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// A parent that stopped reading must not keep the program from exiting.
constexpr int kWriteTimeoutMs = 2000;

bool ParseDescriptor(const char* text, int& fd) {
    if (text == nullptr || *text == '\0') return false;
    long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) return false;
    }
    fd = static_cast<int>(value);
    return true;
}

// The channel is always a pipe: a stale variable naming a descriptor that now holds a log file or a socket must not
// get a code written into it.
bool IsChannel(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int mode = flags & O_ACCMODE;
    if (mode != O_WRONLY && mode != O_RDWR) return false;
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

// The channel this program was started with, claimed before main: the descriptor is marked close-on-exec and the
// variable removed, so programs started from here by any other means cannot write into our parent's pipe.
int ClaimChannelAtStart() noexcept {
    int fd = -1;
    if (!ParseDescriptor(std::getenv(kExitCodeFdVariable), fd)) return -1;
    ::unsetenv(kExitCodeFdVariable);
    if (!IsChannel(fd)) return -1;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

const int startChannel = ClaimChannelAtStart();

}  // namespace

// Writes all of `text` unless the descriptor stays full past the time-out. SIGPIPE is held back for the calling
// thread and a pending one is consumed, so a reader that went away costs only the write.
bool WriteExitCodeText(int fd, std::int32_t code, int timeoutMs) noexcept {
    if (!IsChannel(fd)) return false;
    char text[16];
    const int printed = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(code));
    if (printed <= 0) return false;
    const auto length = static_cast<std::size_t>(printed);
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    if (::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous) != 0) return false;

    std::size_t written = 0;
    while (written < length) {
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (entry.revents & (POLLERR | POLLNVAL)) != 0) break;
        const ssize_t result = ::write(fd, text + written, length - written);
        if (result < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        written += static_cast<std::size_t>(result);
    }

    if (!sigismember(&previous, SIGPIPE)) {
        const timespec zero{0, 0};
        while (::sigtimedwait(&pipeSignal, nullptr, &zero) > 0) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written == length;
}

bool ParseExitCodeText(const char* text, std::size_t length, std::int32_t& code) noexcept {
    if (text == nullptr || length == 0) return false;
    std::size_t pos = 0;
    const bool negative = text[0] == '-';
    if (negative) ++pos;
    if (pos == length) return false;
    long long value = 0;
    for (; pos < length; ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > 2147483648LL) return false;
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return false;
    code = static_cast<std::int32_t>(value);
    return true;
}

int FinishProcess(std::int32_t code) noexcept {
    EndServiceThreads();
    // A variable set after start-up (a test, a program that hands its channel on) takes precedence.
    int fd = startChannel;
    if (const char* named = std::getenv(kExitCodeFdVariable); named != nullptr && !ParseDescriptor(named, fd)) fd = -1;
    if (fd >= 0) WriteExitCodeText(fd, code, kWriteTimeoutMs);
    return static_cast<int>(static_cast<std::uint32_t>(code) & 0xFFu);
}

}  // namespace platform
