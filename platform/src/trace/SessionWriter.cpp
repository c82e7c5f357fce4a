#include "SessionWriter.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "SessionStore.h"
#include "TraceClock.h"
#include "WriterProtocol.h"
#include "platform/TraceRecord.h"

// Everything the writer does after the fork uses the WriterState allocated before it and plain system calls:
// the process that starts a session may have other threads, whose locks (the allocator's among them) a forked
// child must never touch.
namespace platform::trace::detail {
namespace {

constexpr unsigned kBatch = 16;
constexpr int kMaxPassedFds = 4;
constexpr int kWatchdogMs = 30000;      // also re-checks the socket path when no inotify event came
constexpr int kReadyTimeoutMs = 10000;
constexpr int kStopDrainBatches = 64;   // bounds the drain before a stop against senders that never pause
constexpr std::size_t kControlSpace = CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kMaxPassedFds);

// The writer's descriptors after relocation.
enum : int { kSocketFd = 3, kLogFd, kLockFd, kWatchFd, kReadyFd, kFirstFreeFd };

struct WriterState {
    const char* socketPath = nullptr;
    dev_t socketDevice = 0;
    ino_t socketInode = 0;
    std::uint64_t maxFileBytes = 0;
    std::uint64_t fileBytes = 0;
    std::uint64_t eventsWritten = 0;
    std::uint64_t eventsLost = 0;
    std::uint64_t bytesWritten = 0;
    uid_t ownUid = 0;
    int logFd = kLogFd;
    bool newFileMode = false;
    std::uint32_t sequence = 1;
    std::size_t prefixLength = 0;
    char path[4096 + 16 + 256];     // prefix, then the number and the suffix written after the fork
    char suffix[256];
    std::size_t suffixLength = 0;
    unsigned char fileHeader[64];
    std::size_t fileHeaderSize = 0;
    int stopReplyFd = -1;

    unsigned char data[kBatch][kMaxDatagramBytes];
    alignas(cmsghdr) unsigned char control[kBatch][kControlSpace];
    mmsghdr messages[kBatch];
    iovec input[kBatch];
    TraceFrameHeader frames[kBatch];
    iovec output[kBatch * 2];
    unsigned pending = 0;
    std::uint64_t pendingBytes = 0;
    alignas(inotify_event) char events[4096];
};

void CloseFd(int fd) noexcept {
    if (fd >= 0) ::close(fd);
}

bool SocketStillOurs(const WriterState& state) noexcept {
    struct stat status {};
    return ::stat(state.socketPath, &status) == 0 && status.st_dev == state.socketDevice &&
           status.st_ino == state.socketInode;
}

void Reply(WriterState& state, int fd, std::uint32_t status) noexcept {
    WriterReply reply{kWriterReplyMagic, status, state.eventsWritten, state.eventsLost, state.bytesWritten};
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ssize_t wrote;
    do {
        wrote = ::write(fd, &reply, sizeof(reply));
    } while (wrote < 0 && errno == EINTR);
    ::close(fd);
}

// Writes the queued frames with one writev; a short write is cut back to the last whole frame so the file never
// holds a torn frame, and what did not fit counts as lost.
void WritePending(WriterState& state) noexcept {
    if (state.pending == 0) return;
    std::uint64_t total = state.pendingBytes;
    std::uint64_t written = 0;
    int iovStart = 0;
    const int iovCount = static_cast<int>(state.pending * 2);
    while (written < total) {
        const ssize_t result = ::writev(state.logFd, state.output + iovStart, iovCount - iovStart);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) break;
        written += static_cast<std::uint64_t>(result);
        // Advance the iovecs past what was written.
        std::size_t consumed = static_cast<std::size_t>(result);
        while (iovStart < iovCount && consumed >= state.output[iovStart].iov_len) {
            consumed -= state.output[iovStart].iov_len;
            ++iovStart;
        }
        if (iovStart < iovCount && consumed > 0) {
            state.output[iovStart].iov_base = static_cast<char*>(state.output[iovStart].iov_base) + consumed;
            state.output[iovStart].iov_len -= consumed;
        }
    }
    if (written == total) {
        state.eventsWritten += state.pending;
        state.bytesWritten += total;
        state.fileBytes += total;
    } else {
        std::uint64_t whole = 0;
        unsigned frames = 0;
        for (unsigned i = 0; i < state.pending; ++i) {
            const std::uint64_t size = sizeof(TraceFrameHeader) + state.frames[i].payloadSize;
            if (whole + size > written) break;
            whole += size;
            ++frames;
        }
        if (whole != written) ::ftruncate(state.logFd, static_cast<off_t>(state.fileBytes + whole));
        state.eventsWritten += frames;
        state.eventsLost += state.pending - frames;
        state.bytesWritten += whole;
        state.fileBytes += whole;
    }
    state.pending = 0;
    state.pendingBytes = 0;
}

// New-file mode: continues in the file with the next number (created or truncated, never through a link).
std::uint32_t OpenNextFile(WriterState& state) noexcept {
    WritePending(state);
    const std::uint32_t next = state.sequence + 1;
    char digits[16];
    std::size_t count = 0;
    for (std::uint32_t value = next; value != 0 || count == 0; value /= 10) digits[count++] = '0' + value % 10;
    std::size_t at = state.prefixLength;
    while (count > 0) state.path[at++] = digits[--count];
    for (std::size_t i = 0; i < state.suffixLength; ++i) state.path[at++] = state.suffix[i];
    state.path[at] = '\0';
    const int fd = ::open(state.path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return ERROR_CANTWRITE;
    std::size_t done = 0;
    while (done < state.fileHeaderSize) {
        const ssize_t wrote = ::write(fd, state.fileHeader + done, state.fileHeaderSize - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            ::close(fd);
            return ERROR_CANTWRITE;
        }
        done += static_cast<std::size_t>(wrote);
    }
    ::dup2(fd, kLogFd);
    ::close(fd);
    state.logFd = kLogFd;
    state.fileBytes = state.fileHeaderSize;
    state.sequence = next;
    return ERROR_SUCCESS;
}

void QueueEvent(WriterState& state, unsigned index, std::uint32_t size, const ucred* credentials) noexcept {
    const std::uint64_t frameBytes = sizeof(TraceFrameHeader) + size;
    if (state.maxFileBytes != 0 && state.fileBytes + state.pendingBytes + frameBytes > state.maxFileBytes) {
        // A full file rolls over in new-file mode, unless it holds no event yet (the event can never fit).
        const bool roll = state.newFileMode && state.fileBytes + state.pendingBytes > state.fileHeaderSize;
        if (!roll || OpenNextFile(state) != ERROR_SUCCESS || state.fileBytes + frameBytes > state.maxFileBytes) {
            ++state.eventsLost;
            return;
        }
    }
    TraceFrameHeader& frame = state.frames[state.pending];
    frame.magic = kTraceFrameMagic;
    frame.payloadSize = size;
    frame.senderProcessId = credentials != nullptr ? static_cast<std::uint32_t>(credentials->pid) : 0;
    frame.senderUserId = credentials != nullptr ? credentials->uid : 0xFFFFFFFFu;
    frame.senderGroupId = credentials != nullptr ? credentials->gid : 0xFFFFFFFFu;
    frame.reserved = 0;
    frame.receiveTime = SystemTimeAsFileTime();
    state.output[state.pending * 2] = iovec{&frame, sizeof(frame)};
    state.output[state.pending * 2 + 1] = iovec{state.data[index], size};
    ++state.pending;
    state.pendingBytes += frameBytes;
}

void HandleRequest(WriterState& state, const WriterRequest& request, int* fds, int fdCount) noexcept {
    WritePending(state);
    const int replyFd = fds[0];
    fds[0] = -1;
    switch (static_cast<WriterCommand>(request.command)) {
        case WriterCommand::Flush:
            Reply(state, replyFd, ERROR_SUCCESS);
            return;
        case WriterCommand::Stop:
            if (state.stopReplyFd < 0) {
                state.stopReplyFd = replyFd;
            } else {
                Reply(state, replyFd, ERROR_SUCCESS);
            }
            return;
        case WriterCommand::NextFile:
            Reply(state, replyFd, state.newFileMode ? OpenNextFile(state) : ERROR_INVALID_PARAMETER);
            return;
        case WriterCommand::SetMaxFileSize:
            state.maxFileBytes = request.argument;
            Reply(state, replyFd, ERROR_SUCCESS);
            return;
        case WriterCommand::SwitchFile: {
            struct stat status {};
            if (fdCount < 2 || ::fstat(fds[1], &status) != 0 || !S_ISREG(status.st_mode)) {
                Reply(state, replyFd, ERROR_INVALID_PARAMETER);
                return;
            }
            const int flags = ::fcntl(fds[1], F_GETFL);
            if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
                Reply(state, replyFd, ERROR_INVALID_PARAMETER);
                return;
            }
            ::fcntl(fds[1], F_SETFL, flags | O_APPEND);
            ::dup2(fds[1], kLogFd);
            state.logFd = kLogFd;
            state.fileBytes = static_cast<std::uint64_t>(status.st_size);
            Reply(state, replyFd, ERROR_SUCCESS);
            return;
        }
    }
    Reply(state, replyFd, ERROR_INVALID_PARAMETER);
}

// Receives up to one batch; returns how many datagrams were taken.
int ReceiveBatch(WriterState& state) noexcept {
    for (unsigned i = 0; i < kBatch; ++i) {
        state.input[i] = iovec{state.data[i], kMaxDatagramBytes};
        msghdr& header = state.messages[i].msg_hdr;
        header = msghdr{};
        header.msg_iov = &state.input[i];
        header.msg_iovlen = 1;
        header.msg_control = state.control[i];
        header.msg_controllen = kControlSpace;
        state.messages[i].msg_len = 0;
    }
    int count;
    do {
        count = ::recvmmsg(kSocketFd, state.messages, kBatch, MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) return 0;

    for (int i = 0; i < count; ++i) {
        msghdr& header = state.messages[i].msg_hdr;
        const ucred* credentials = nullptr;
        int fds[kMaxPassedFds];
        int fdCount = 0;
        for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr; item = CMSG_NXTHDR(&header, item)) {
            if (item->cmsg_level != SOL_SOCKET) continue;
            if (item->cmsg_type == SCM_CREDENTIALS && item->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                credentials = reinterpret_cast<const ucred*>(CMSG_DATA(item));
            } else if (item->cmsg_type == SCM_RIGHTS) {
                const std::size_t n = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t k = 0; k < n; ++k) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(item) + k * sizeof(int), sizeof(int));
                    if (fdCount < kMaxPassedFds) {
                        fds[fdCount++] = fd;
                    } else {
                        CloseFd(fd);
                    }
                }
            }
        }
        const std::uint32_t size = state.messages[i].msg_len;
        std::uint32_t magic = 0;
        if (size >= sizeof(magic)) std::memcpy(&magic, state.data[i], sizeof(magic));

        if ((header.msg_flags & MSG_TRUNC) != 0) {
            ++state.eventsLost;
        } else if (magic == kTraceEventMagic) {
            QueueEvent(state, static_cast<unsigned>(i), size, credentials);
        } else if (magic == kWriterRequestMagic && size == sizeof(WriterRequest) && fdCount >= 1 &&
                   credentials != nullptr && (credentials->uid == 0 || credentials->uid == state.ownUid)) {
            WriterRequest request;
            std::memcpy(&request, state.data[i], sizeof(request));
            HandleRequest(state, request, fds, fdCount);
        }
        for (int k = 0; k < fdCount; ++k) CloseFd(fds[k]);
    }
    WritePending(state);
    return count;
}

[[noreturn]] void Stop(WriterState& state) noexcept {
    for (int i = 0; i < kStopDrainBatches && ReceiveBatch(state) > 0; ++i) {
    }
    Reply(state, state.stopReplyFd, ERROR_SUCCESS);
    ::_exit(0);
}

// Gives the writer exactly the descriptors it needs, at fixed numbers, and /dev/null as standard streams.
void RelocateDescriptors(const int (&needed)[kFirstFreeFd - kSocketFd]) noexcept {
    constexpr int kCount = kFirstFreeFd - kSocketFd;
    int high[kCount];
    for (int i = 0; i < kCount; ++i) high[i] = ::fcntl(needed[i], F_DUPFD, 64);
    for (int i = 0; i < kCount; ++i) {
        if (high[i] < 0 || ::dup2(high[i], kSocketFd + i) < 0) ::_exit(4);
    }
    ::close_range(kFirstFreeFd, ~0U, 0);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) {
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
        } else if (null < 0) {
            ::close(fd);
        }
    }
    if (null > 2) ::close(null);
}

void ResetSignals() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        ::sigaction(signal, &action, nullptr);
    }
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);  // a requester that closed its reply pipe
    ::sigaction(SIGHUP, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);   // a terminal's Ctrl-C belongs to the program that started us
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void RunWriter(WriterState& state, const int (&needed)[kFirstFreeFd - kSocketFd]) noexcept {
    RelocateDescriptors(needed);
    ResetSignals();
    ::chdir("/");
    ::prctl(PR_SET_NAME, "qdx-trace-writer", 0, 0, 0);

    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    ssize_t wrote;
    do {
        wrote = ::write(kReadyFd, &pid, sizeof(pid));
    } while (wrote < 0 && errno == EINTR);
    ::close(kReadyFd);

    for (;;) {
        pollfd watched[2] = {{kSocketFd, POLLIN, 0}, {kWatchFd, POLLIN, 0}};
        const int ready = ::poll(watched, 2, kWatchdogMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            ::_exit(2);
        }
        if (ready == 0 || watched[1].revents != 0) {
            while (::read(kWatchFd, state.events, sizeof(state.events)) > 0) {
            }
            if (!SocketStillOurs(state)) ::_exit(0);
        }
        if ((watched[0].revents & POLLIN) != 0) ReceiveBatch(state);
        if ((watched[0].revents & (POLLERR | POLLNVAL)) != 0) ::_exit(3);
        if (state.stopReplyFd >= 0) Stop(state);
    }
}

}  // namespace

DWORD LaunchWriter(WriterSetup& setup, pid_t& writerPid) {
    writerPid = 0;
    std::unique_ptr<WriterState> state(new (std::nothrow) WriterState);
    if (!state) return ERROR_NOT_ENOUGH_MEMORY;

    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch) return Win32FromErrno(errno);
    const std::string folder = setup.socketPath.substr(0, setup.socketPath.rfind('/'));
    if (::inotify_add_watch(watch.Get(), folder.c_str(), IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF) <
        0) {
        return Win32FromErrno(errno);
    }
    int readyPipe[2];
    if (::pipe2(readyPipe, O_CLOEXEC) != 0) return Win32FromErrno(errno);
    UniqueFd readyRead(readyPipe[0]);
    UniqueFd readyWrite(readyPipe[1]);

    struct stat logStatus {};
    if (::fstat(setup.logFile.Get(), &logStatus) != 0) return Win32FromErrno(errno);
    state->socketPath = setup.socketPath.c_str();
    state->socketDevice = setup.socketDevice;
    state->socketInode = setup.socketInode;
    state->maxFileBytes = setup.maxFileBytes;
    if (setup.newFileMode) {
        if (setup.newFilePrefix.size() >= 4096 || setup.newFileSuffix.size() > sizeof(state->suffix) ||
            setup.fileHeader.size() > sizeof(state->fileHeader)) {
            return ERROR_FILENAME_EXCED_RANGE;
        }
        state->newFileMode = true;
        state->prefixLength = setup.newFilePrefix.size();
        std::memcpy(state->path, setup.newFilePrefix.data(), setup.newFilePrefix.size());
        state->suffixLength = setup.newFileSuffix.size();
        std::memcpy(state->suffix, setup.newFileSuffix.data(), setup.newFileSuffix.size());
        state->fileHeaderSize = setup.fileHeader.size();
        std::memcpy(state->fileHeader, setup.fileHeader.data(), setup.fileHeader.size());
    }
    state->fileBytes = static_cast<std::uint64_t>(logStatus.st_size);
    state->ownUid = ::geteuid();
    const int needed[kFirstFreeFd - kSocketFd] = {setup.socket.Get(), setup.logFile.Get(), setup.lock.Get(),
                                                   watch.Get(), readyWrite.Get()};

    const pid_t child = ::fork();
    if (child < 0) return Win32FromErrno(errno);
    if (child == 0) {
        // The middle process only detaches: a new session, then the writer as an orphan that init adopts.
        ::setsid();
        const pid_t writer = ::fork();
        if (writer != 0) ::_exit(writer < 0 ? 1 : 0);
        RunWriter(*state, needed);
    }

    readyWrite.Reset();
    setup.socket.Reset();
    setup.logFile.Reset();
    setup.lock.Reset();
    watch.Reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return Win32FromErrno(errno);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return ERROR_NOT_ENOUGH_MEMORY;

    pollfd readyPoll{readyRead.Get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&readyPoll, 1, kReadyTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    std::uint32_t pid = 0;
    if (ready <= 0 || ::read(readyRead.Get(), &pid, sizeof(pid)) != static_cast<ssize_t>(sizeof(pid))) {
        return ERROR_TIMEOUT;
    }
    writerPid = static_cast<pid_t>(pid);
    return ERROR_SUCCESS;
}

}  // namespace platform::trace::detail
