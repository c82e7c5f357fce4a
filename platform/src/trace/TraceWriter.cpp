#include "platform/trace/TraceWriter.h"

#include <cerrno>
#include <sched.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "WriterArguments.h"
#include "WriterLoop.h"

namespace platform::trace {
namespace {

using detail::WriterArguments;
using detail::WriterState;

// The writer's descriptors after it moved them; everything above is closed.
enum : int { kSocketFd = 3, kLogFd, kLockFd, kSessionFolderFd, kReadyFd, kLogFolderFd, kFirstFreeFd };

bool RelocateDescriptors(const WriterArguments& arguments) noexcept {
    const int given[] = {arguments.socketFd, arguments.logFd, arguments.lockFd, arguments.sessionFolderFd,
                         arguments.readyFd, arguments.logFolderFd};
    constexpr int kCount = kFirstFreeFd - kSocketFd;
    int high[kCount];
    for (int i = 0; i < kCount; ++i) {
        high[i] = given[i] < 0 ? -1 : ::fcntl(given[i], F_DUPFD_CLOEXEC, 64);
        if (given[i] >= 0 && high[i] < 0) return false;
    }
    for (int i = 0; i < kCount; ++i) {
        if (high[i] < 0) {
            ::close(kSocketFd + i);
        } else if (::dup3(high[i], kSocketFd + i, O_CLOEXEC) < 0) {
            return false;
        }
    }
    ::close_range(kFirstFreeFd, ~0U, 0);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return false;
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
    return true;
}

void IgnoreTerminalSignals() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);  // a requester that closed its reply pipe
    ::sigaction(SIGHUP, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);   // a terminal's Ctrl-C belongs to the program that started us
}

bool WriteReady(int fd) noexcept {
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    ssize_t wrote;
    do {
        wrote = ::write(fd, &pid, sizeof(pid));
    } while (wrote < 0 && errno == EINTR);
    ::close(fd);
    return wrote == static_cast<ssize_t>(sizeof(pid));
}

// The writer only drains what its producers send: an event that wakes it must not preempt the producer that sent
// it, or every event of a burst costs the producer a switch. It still runs whenever a core is free. A refusal
// leaves the normal policy.
void YieldToProducers() {
    const sched_param none{};
    static_cast<void>(::sched_setscheduler(0, SCHED_BATCH, &none));
}

int RunDetached(const WriterArguments& arguments) {
    if (!RelocateDescriptors(arguments)) return 4;
    IgnoreTerminalSignals();
    YieldToProducers();
    if (::chdir("/") != 0) return 4;

    std::unique_ptr<WriterState> state(new (std::nothrow) WriterState);
    if (!state) return 4;
    state->socketFd = kSocketFd;
    state->logFd = kLogFd;
    state->sessionFolderFd = kSessionFolderFd;
    state->logFolderFd = arguments.newFileMode ? kLogFolderFd : -1;
    state->socketName = arguments.socketName;
    state->socketDevice = arguments.socketDevice;
    state->socketInode = arguments.socketInode;
    state->maxFileBytes = arguments.maxFileBytes;
    state->ownUid = ::geteuid();
    state->ownGid = ::getegid();
    state->ownPid = static_cast<std::uint32_t>(::getpid());
    state->foreign = arguments.foreign;
    state->newFileMode = arguments.newFileMode;
    state->newFilePrefix = arguments.newFilePrefix;
    state->newFileSuffix = arguments.newFileSuffix;
    std::memcpy(state->fileHeader.magic, kTraceFileMagic, sizeof(state->fileHeader.magic));
    state->fileHeader.version = kTraceFileVersion;
    state->fileHeader.headerSize = sizeof(TraceFileHeader);
    state->fileHeader.sessionGuid = arguments.sessionGuid;
    struct stat logStatus {};
    if (::fstat(kLogFd, &logStatus) != 0) return 4;
    state->fileBytes = static_cast<std::uint64_t>(logStatus.st_size);

    // The folder is watched through its descriptor: a socket name removed or moved away ends the writer.
    state->watchFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const std::string folder = "/proc/self/fd/" + std::to_string(kSessionFolderFd);
    if (state->watchFd < 0 ||
        ::inotify_add_watch(state->watchFd, folder.c_str(),
                            IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
        return 4;
    }
    if (!WriteReady(kReadyFd)) return 4;
    return detail::RunWriterLoop(*state);
}

}  // namespace

int RunTraceWriter(int argc, char** argv) {
    const std::optional<WriterArguments> arguments = detail::ParseWriterArguments(argc, argv);
    if (!arguments) return 2;
    // The starter waits for this process; the writer itself goes on as an orphan in the session it leads.
    const pid_t writer = ::fork();
    if (writer < 0) return 1;
    if (writer > 0) return 0;
    ::_exit(RunDetached(*arguments));
}

}  // namespace platform::trace
