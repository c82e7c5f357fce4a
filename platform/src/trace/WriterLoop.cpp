/*
 * Runs the writer around one poll loop that takes datagrams in batches, queues events as pairs of
 * header and payload, and appends them to the log with writev. The queue only points into the
 * buffers of WriterState, so WritePending has to run before the next receive, before a request is
 * answered and before the log file changes. Events of users other than root must pass the limits
 * in AcceptEvent; what those refuse is noted by sender and written later by ReportDrops as records
 * of the writer's own. Requests come through the same socket with a descriptor for the answer. A
 * stop is only noted when it arrives, and the loop carries it out after the batch.
 */
#include "WriterLoop.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TraceClock.h"
#include "platform/core/Win32Error.h"
#include "platform/filesystem/OwnFile.h"

namespace platform::trace::detail {
namespace {

constexpr int kWatchdogMs = 30000;      // also re-checks the socket name when no inotify event came
// With 16 datagrams a batch, at most 1024 are taken after the stop.
constexpr int kStopDrainBatches = 64;   // bounds the drain before a stop against senders that never pause

void CloseFd(int fd) noexcept {
    if (fd >= 0) ::close(fd);
}

// Device and inode together identify the socket, so a new socket under the old name does not
// match. A link at the name is looked at itself, and any failure of the call counts as gone.
bool SocketStillOurs(const WriterState& state) noexcept {
    struct stat status {};
    return ::fstatat(state.sessionFolderFd, state.socketName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           status.st_dev == state.socketDevice && status.st_ino == state.socketInode;
}

// Takes over `fd` and closes it. The counters are read here, so queued frames must be written
// first for the answer to include them.
void Reply(WriterState& state, int fd, std::uint32_t status) noexcept {
    WriterReply reply{kWriterReplyMagic, status, state.eventsWritten, state.eventsLost, state.bytesWritten};
    // A requester that does not read must not hold up the log, so an answer that does not fit at
    // once is given up. The flag belongs to the open file, which a passed descriptor shares with
    // its sender.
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
        // Skips the entries written whole, then shortens the one cut in the middle: with entries
        // of 40 and 100 bytes and a result of 60, the first is skipped and the second starts 20
        // bytes in with 80 left.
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
        // Sizes come from the frame headers because the loop above may have shortened the iovecs.
        // With frames of 140 and 90 bytes and 200 written, `whole` stops at 140, the last 60 bytes
        // are cut off and one event is lost. The cut is right only while fileBytes equals the real
        // length of the file.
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
    // The queue is emptied after a failure too: unwritten frames are not tried again, as their
    // buffers are about to be reused.
    state.pending = 0;
    state.pendingBytes = 0;
}

// New-file mode: continues in the file with the next number, made new in the log folder it was given: whatever
// lies at the name (another user's file, a FIFO, a link) is moved aside, never written into or waited on, so the
// numbers stay whole.
std::uint32_t OpenNextFile(WriterState& state) noexcept {
    // Queued frames were measured against the current file and belong in it, so they go out before
    // the descriptor changes.
    WritePending(state);
    const std::uint32_t next = state.sequence + 1;
    std::string name;
    // Building the name can run out of memory, and an exception leaving a noexcept function would
    // end the process.
    try {
        name = state.newFilePrefix + std::to_string(next) + state.newFileSuffix;
    } catch (...) {
        return ERROR_CANTWRITE;
    }
    int error = 0;
    UniqueFd made = CreateOwnFileAt(state.logFolderFd, name, O_WRONLY | O_APPEND, 0640, error);
    if (!made) return ERROR_CANTWRITE;
    // The file is prepared on a descriptor of its own and replaces logFd only when its header is
    // whole. A failure before that leaves the old log in use and the number unchanged, so the next
    // try takes the same number.
    const int fd = made.Release();
    const auto* header = reinterpret_cast<const unsigned char*>(&state.fileHeader);
    std::size_t done = 0;
    while (done < sizeof(state.fileHeader)) {
        const ssize_t wrote = ::write(fd, header + done, sizeof(state.fileHeader) - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            ::close(fd);
            return ERROR_CANTWRITE;
        }
        done += static_cast<std::size_t>(wrote);
    }
    ::dup2(fd, state.logFd);
    ::close(fd);
    state.fileBytes = sizeof(state.fileHeader);
    state.sequence = next;
    return ERROR_SUCCESS;
}

// Lost is already counted in eventsLost by QueueEvent; NoNewFile is not, so the caller must count
// it.
enum class Queued { Yes, Lost, NoNewFile };

struct Sender {
    std::uint32_t pid;
    std::uint32_t uid;
    std::uint32_t gid;
};

// Queues one frame of `size` bytes at `data`, which must stay as it is until the next WritePending. A record of
// another user starts a new file only while the session's allowance of new files for them lasts.
Queued QueueEvent(WriterState& state, const unsigned char* data, std::uint32_t size, const Sender& sender,
                  bool foreign) noexcept {
    const std::uint64_t frameBytes = sizeof(TraceFrameHeader) + size;
    // Queued bytes count as if written: with a limit of 1000, a file of 900, 60 queued and a frame
    // of 50, the sum of 1010 is too much. A frame that ends exactly at the limit still fits.
    if (state.maxFileBytes != 0 && state.fileBytes + state.pendingBytes + frameBytes > state.maxFileBytes) {
        // A full file rolls over in new-file mode, unless it holds no event yet (the event can never fit).
        const bool roll = state.newFileMode && state.fileBytes + state.pendingBytes > sizeof(state.fileHeader);
        if (roll && foreign && state.foreignNewFiles >= state.foreign.maxFiles) return Queued::NoNewFile;
        // The order of the tests matters: OpenNextFile may run only when rolling is allowed, and
        // the last test needs the fileBytes it sets. It also empties the queue, so pendingBytes is
        // left out there.
        if (!roll || OpenNextFile(state) != ERROR_SUCCESS || state.fileBytes + frameBytes > state.maxFileBytes) {
            ++state.eventsLost;
            return Queued::Lost;
        }
        if (foreign) ++state.foreignNewFiles;
    }
    // There is no bound check: a batch queues at most one event for each of its kWriterBatch
    // datagrams and starts with an empty queue, and ReportDrops writes out each report at once.
    TraceFrameHeader& frame = state.frames[state.pending];
    frame.magic = kTraceFrameMagic;
    frame.payloadSize = size;
    frame.senderProcessId = sender.pid;
    frame.senderUserId = sender.uid;
    frame.senderGroupId = sender.gid;
    frame.reserved = 0;
    frame.receiveTime = SystemTimeAsFileTime();
    state.output[state.pending * 2] = iovec{&frame, sizeof(frame)};
    state.output[state.pending * 2 + 1] = iovec{const_cast<unsigned char*>(data), size};
    ++state.pending;
    state.pendingBytes += frameBytes;
    return Queued::Yes;
}

// Writes one record of the writer's own for each sender whose drops are due (all of them when `all`).
void ReportDrops(WriterState& state, bool all) noexcept {
    if (!state.foreignSenders.HasUnreported()) return;
    WritePending(state);
    const Sender self{state.ownPid, static_cast<std::uint32_t>(state.ownUid), static_cast<std::uint32_t>(state.ownGid)};
    state.foreignSenders.ReportDue(MonotonicMilliseconds(), all, [&](const ForeignSender& sender) {
        const std::size_t size =
            FormatDropRecord(sender, state.foreign, state.ownPid, state.report, sizeof(state.report));
        if (size == 0) return;
        // Queued as not foreign, so a report uses up no user's share and no allowance of new
        // files. The file size limit still holds for it.
        QueueEvent(state, state.report, static_cast<std::uint32_t>(size), self, false);
        WritePending(state);  // the next report reuses the buffer
    });
}

void DropForeign(WriterState& state, ForeignSender& sender, std::uint32_t pid, DropReason reason,
                 std::uint64_t nowMs) noexcept {
    ++state.eventsLost;
    state.foreignSenders.Drop(sender, pid, reason, nowMs);
}

// Root's records are always queued; another user's (or one without credentials) within its rate, its own share
// and the session's allowance for all other users.
void AcceptEvent(WriterState& state, const unsigned char* data, std::uint32_t size, const ucred* credentials) noexcept {
    // Senders without credentials all share the one account of kNoSenderUid.
    const Sender sender = credentials != nullptr
                              ? Sender{static_cast<std::uint32_t>(credentials->pid), credentials->uid, credentials->gid}
                              : Sender{0, kNoSenderUid, 0xFFFFFFFFu};
    // Only uid 0 is exempt. The writer's own user, when it is another, is held to the limits here
    // although its requests are accepted.
    if (sender.uid == 0) {
        QueueEvent(state, data, size, sender, false);
        return;
    }
    const std::uint64_t now = MonotonicMilliseconds();
    ForeignSender* account = state.foreignSenders.Find(sender.uid);
    if (account == nullptr) {
        // Without an account, all drops are reported and the look-up is tried once more. If that
        // fails too, the event is only added to the total, as there is no account to note the drop
        // in.
        ReportDrops(state, true);
        account = state.foreignSenders.Find(sender.uid);
        if (account == nullptr) {
            ++state.eventsLost;
            return;
        }
    }
    if (!ForeignSenders::Admit(*account, sender.pid, state.foreign.recordsPerSecond, now)) {
        DropForeign(state, *account, sender.pid, kDroppedForRate, now);
        return;
    }
    // The header counts as well, so even empty records use up the share. With a share of 1000 and
    // 950 used, a frame of 50 fits and one of 51 is dropped.
    const std::uint64_t frameBytes = sizeof(TraceFrameHeader) + size;
    if (account->bytes + frameBytes > state.foreign.maxBytesPerUser) {
        DropForeign(state, *account, sender.pid, kDroppedForUserBytes, now);
        return;
    }
    if (state.foreignBytes + frameBytes > state.foreign.maxBytes) {
        DropForeign(state, *account, sender.pid, kDroppedForBytes, now);
        return;
    }
    switch (QueueEvent(state, data, size, sender, true)) {
        case Queued::Yes:
            // Charged on queueing, so a frame that the later write loses stays charged. A new file
            // does not give the session's allowance back.
            state.foreignBytes += frameBytes;
            account->bytes += frameBytes;
            break;
        case Queued::NoNewFile:
            DropForeign(state, *account, sender.pid, kDroppedForFiles, now);
            break;
        case Queued::Lost:
            break;
    }
}

void HandleRequest(WriterState& state, const WriterRequest& request, int* fds, int fdCount) noexcept {
    // Events that came before the request in the same batch may still be queued; writing them
    // first puts them in the log and in the counters of the answer.
    WritePending(state);
    ReportDrops(state, true);  // what was sent before the request includes the drops so far
    // The reply descriptor moves out of the array, and the -1 keeps ReceiveBatch from closing it
    // again. Every path below must pass it to Reply or keep it in stopReplyFd.
    const int replyFd = fds[0];
    fds[0] = -1;
    switch (static_cast<WriterCommand>(request.command)) {
        case WriterCommand::Flush:
            // The work was done above. The frames have been handed to the kernel by then, but no
            // sync to the disk is asked for.
            Reply(state, replyFd, ERROR_SUCCESS);
            return;
        case WriterCommand::Stop:
            // Only the first stop waits for the drain; there is one place to keep a descriptor, so
            // later ones are answered at once.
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
            // Applies from the next event on. A file already longer is not cut, and 0 lifts the
            // limit.
            state.maxFileBytes = request.argument;
            Reply(state, replyFd, ERROR_SUCCESS);
            return;
        case WriterCommand::SwitchFile: {
            struct stat status {};
            if (fdCount < 2 || ::fstat(fds[1], &status) != 0 || !S_ISREG(status.st_mode)) {
                Reply(state, replyFd, ERROR_INVALID_PARAMETER);
                return;
            }
            // A descriptor open only for reading would make each later write fail, so it is
            // refused while the old log is still in place.
            const int flags = ::fcntl(fds[1], F_GETFL);
            if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
                Reply(state, replyFd, ERROR_INVALID_PARAMETER);
                return;
            }
            ::fcntl(fds[1], F_SETFL, flags | O_APPEND);
            ::dup2(fds[1], state.logFd);
            // The present length becomes the base for the size limit and for cutting off torn
            // frames. No header is written to a file passed in. ReceiveBatch closes the passed
            // descriptor, while logFd keeps the file open.
            state.fileBytes = static_cast<std::uint64_t>(status.st_size);
            Reply(state, replyFd, ERROR_SUCCESS);
            return;
        }
    }
    // Reached by command numbers the enum does not name, since the cast accepts any value.
    Reply(state, replyFd, ERROR_INVALID_PARAMETER);
}

// Receives up to one batch; returns how many datagrams were taken.
int ReceiveBatch(WriterState& state) noexcept {
    // recvmmsg overwrites lengths and flags in the headers, so they are set up anew for each call.
    for (unsigned i = 0; i < kWriterBatch; ++i) {
        state.input[i] = iovec{state.data[i], kMaxDatagramBytes};
        msghdr& header = state.messages[i].msg_hdr;
        header = msghdr{};
        header.msg_iov = &state.input[i];
        header.msg_iovlen = 1;
        header.msg_control = state.control[i];
        header.msg_controllen = kWriterControlSpace;
        state.messages[i].msg_len = 0;
    }
    int count;
    do {
        // Never waits, as poll does that. An empty socket gives 0, which is what ends the drain in
        // Stop; a failure looks the same to the caller.
        count = ::recvmmsg(state.socketFd, state.messages, kWriterBatch, MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) return 0;

    for (int i = 0; i < count; ++i) {
        msghdr& header = state.messages[i].msg_hdr;
        const ucred* credentials = nullptr;
        int fds[kWriterMaxPassedFds];
        int fdCount = 0;
        for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr; item = CMSG_NXTHDR(&header, item)) {
            if (item->cmsg_level != SOL_SOCKET) continue;
            if (item->cmsg_type == SCM_CREDENTIALS && item->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                credentials = reinterpret_cast<const ucred*>(CMSG_DATA(item));
            } else if (item->cmsg_type == SCM_RIGHTS) {
                // The length includes the control header: with ints of 4 bytes, 8 bytes after it
                // mean two descriptors.
                const std::size_t n = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t k = 0; k < n; ++k) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(item) + k * sizeof(int), sizeof(int));
                    if (fdCount < kWriterMaxPassedFds) {
                        fds[fdCount++] = fd;
                    } else {
                        // The kernel has already opened these in this process, so those beyond the
                        // array must be closed or they would stay open.
                        CloseFd(fd);
                    }
                }
            }
        }
        const std::uint32_t size = state.messages[i].msg_len;
        std::uint32_t magic = 0;
        if (size >= sizeof(magic)) std::memcpy(&magic, state.data[i], sizeof(magic));

        // Tested before the magic, because a datagram cut at the end still starts with a valid
        // one.
        if ((header.msg_flags & MSG_TRUNC) != 0) {
            ++state.eventsLost;
        } else if (magic == kTraceEventMagic) {
            AcceptEvent(state, state.data[i], size, credentials);
        } else if (magic == kWriterRequestMagic && size == sizeof(WriterRequest) && fdCount >= 1 &&
                   credentials != nullptr && (credentials->uid == 0 || credentials->uid == state.ownUid)) {
            // Only root and the writer's own user get here. A request from anyone else is ignored
            // without an answer, and its descriptors are closed below.
            WriterRequest request;
            std::memcpy(&request, state.data[i], sizeof(request));
            HandleRequest(state, request, fds, fdCount);
        }
        // Closes what no handler took over, including descriptors sent along with an event.
        for (int k = 0; k < fdCount; ++k) CloseFd(fds[k]);
    }
    // The queue points into state.data, which the next call fills again.
    WritePending(state);
    ReportDrops(state, false);
    return count;
}

void Stop(WriterState& state) noexcept {
    for (int i = 0; i < kStopDrainBatches && ReceiveBatch(state) > 0; ++i) {
    }
    // Drops are written before the answer, so its counters include them and the requester finds
    // them in the log.
    ReportDrops(state, true);
    Reply(state, state.stopReplyFd, ERROR_SUCCESS);
}

}  // namespace

int RunWriterLoop(WriterState& state) {
    for (;;) {
        pollfd watched[2] = {{state.socketFd, POLLIN, 0}, {state.watchFd, POLLIN, 0}};
        // Unreported drops are due once their senders paused: look again soon.
        const int timeout =
            state.foreignSenders.HasUnreported() ? static_cast<int>(ForeignSenders::kQuietMs) : kWatchdogMs;
        const int ready = ::poll(watched, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return 2;
        }
        if (ready == 0 || watched[1].revents != 0) {
            // The events themselves do not matter, only that the folder changed. The loop ends
            // when read has nothing more, so watchFd must be non-blocking.
            while (::read(state.watchFd, state.events, sizeof(state.events)) > 0) {
            }
            // Nothing is queued at this point, as each round writes out its batch before it ends.
            if (!SocketStillOurs(state)) return 0;
        }
        // One batch a round, so the folder watch is looked at between batches even under steady
        // load. Reading comes before the error test, so data that arrived with an error is still
        // taken.
        if ((watched[0].revents & POLLIN) != 0) ReceiveBatch(state);
        ReportDrops(state, false);
        if ((watched[0].revents & (POLLERR | POLLNVAL)) != 0) return 3;
        // Looked at after the whole batch, so events behind the stop request in it are written
        // too.
        if (state.stopReplyFd >= 0) {
            Stop(state);
            return 0;
        }
    }
}

}  // namespace platform::trace::detail
