#include "platform/console/Console.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace platform {
namespace {

int FdOf(ConsoleStream stream) noexcept {
    return stream == ConsoleStream::Output ? STDOUT_FILENO : STDERR_FILENO;
}

// A reader that went away must not end the process (a pipe to `head` closes early): SIGPIPE is held back for the
// writing thread, and one raised by our write is taken before the mask is restored.
class PipeSignalHold {
public:
    PipeSignalHold() noexcept {
        sigemptyset(&pipeSignal_);
        sigaddset(&pipeSignal_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        alreadyPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        held_ = ::pthread_sigmask(SIG_BLOCK, &pipeSignal_, &previous_) == 0;
    }
    ~PipeSignalHold() {
        if (!held_) return;
        if (raised_ && !alreadyPending_) {
            const timespec none{0, 0};
            while (::sigtimedwait(&pipeSignal_, nullptr, &none) == -1 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    PipeSignalHold(const PipeSignalHold&) = delete;
    PipeSignalHold& operator=(const PipeSignalHold&) = delete;

    void NoteBrokenPipe() noexcept { raised_ = true; }

private:
    sigset_t pipeSignal_{};
    sigset_t previous_{};
    bool held_ = false;
    bool alreadyPending_ = false;
    bool raised_ = false;
};

}  // namespace

bool WriteConsoleText(ConsoleStream stream, std::string_view text) noexcept {
    const int fd = FdOf(stream);
    const int savedErrno = errno;
    PipeSignalHold hold;
    bool complete = true;
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) hold.NoteBrokenPipe();
            complete = false;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    errno = savedErrno;
    return complete;
}

bool IsConsoleStreamOpen(ConsoleStream stream) noexcept {
    return ::fcntl(FdOf(stream), F_GETFD) != -1;
}

}  // namespace platform
