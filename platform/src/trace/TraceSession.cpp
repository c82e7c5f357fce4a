/*
 * Runs the control side of trace sessions, while a separate writer process receives the events and
 * fills the log file. A session lives in the session folder as a description, a socket and a lock
 * file, and the lock shows whether its writer still runs. A start prepares log file, socket and
 * lock, launches the writer and writes the description last. Calls that change a description hold
 * the folder's ControlLock, look the session up under it, and rewrite the description only after
 * any request to the writer has succeeded. Requests travel through SendControl, which passes
 * descriptors along and waits a limited time for the answer.
 */
#include "platform/trace/TraceSession.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "ProviderRegistry.h"
#include "SessionStore.h"
#include "SessionWriter.h"
#include "WriterProgram.h"
#include "WriterProtocol.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/filesystem/OwnFile.h"
#include "platform/trace/TraceRecord.h"

namespace platform::trace {
namespace {

using detail::ControlLock;
using detail::FilesFor;
using detail::FindLiveSession;
using detail::SessionFiles;
using detail::SessionFolder;
using detail::SessionId;
using detail::Win32FromErrno;

bool HasLineBreak(const std::string& text) noexcept { return text.find_first_of("\r\n") != std::string::npos; }

// Draws random values until one is neither 0 nor the invalid handle value. If the kernel gives no
// random bytes, the process id goes into the upper half and the time in seconds into the lower:
// process 5 gives 5 * 4294967296 plus the seconds.
TRACEHANDLE NewSessionHandle() noexcept {
    TRACEHANDLE handle = 0;
    while (handle == 0 || handle == INVALID_PROCESSTRACE_HANDLE) {
        if (::getrandom(&handle, sizeof(handle), 0) != static_cast<ssize_t>(sizeof(handle))) {
            handle = static_cast<TRACEHANDLE>(::getpid()) << 32 | static_cast<TRACEHANDLE>(::time(nullptr));
        }
    }
    return handle;
}

// Loops because write may take only part of the data. A call interrupted by a signal is repeated,
// and a write of zero bytes counts as failure so that the loop cannot spin. With size 0 it
// succeeds without writing.
bool WriteAll(int fd, const void* data, std::size_t size) noexcept {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t wrote = ::write(fd, bytes, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        bytes += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

// Opens the folder a log file goes into, walking to it without following a link and checking every folder on
// the way (from the machine root when it lies below it, else from /); the file is then opened through this
// descriptor only.
DWORD OpenLogFolder(const std::filesystem::path& file, UniqueFd& folder) {
    std::error_code error;
    // The comparison with the machine root below works on path text alone, so the path is first
    // made absolute against the current folder and freed of "." and ".." parts.
    const std::filesystem::path parent = std::filesystem::absolute(file, error).lexically_normal().parent_path();
    if (error) return ERROR_INVALID_PARAMETER;
    const std::filesystem::path root = MachineRoot().lexically_normal();
    const std::filesystem::path below = parent.lexically_relative(root);
    // With root /a/b, the parent /a/b/logs gives "logs" and the root itself gives ".", so both
    // count as inside; /a/c gives "../c" and is walked from / instead.
    const bool inMachineRoot = !below.empty() && *below.begin() != "..";
    CheckedFolderOptions options;
    // A log folder that does not exist fails the call; it is not created here.
    options.createMissing = false;
    folder = OpenCheckedFolder(inMachineRoot ? root : std::filesystem::path("/"), parent, options, error);
    if (folder) return ERROR_SUCCESS;
    return Win32ErrorFromErrorCode(error, {errno_meaning::kCheckedFolderWalk});
}

// Opens a log file in its folder for the writer (kept in APPEND mode), never through a link, never waiting on what
// lies at the name, with a file header when it is empty. New-file mode makes the file new (whatever lay at the name
// is moved aside or, when it was our own, removed); the other modes reopen the name and keep it only when it is our
// own regular file, which the sequential mode then empties.
DWORD OpenLogFile(int folderFd, const std::string& name, std::uint32_t mode, const GUID& guid, UniqueFd& result) {
    // The name comes from filename(), which is empty for a path ending in a slash, and neither "."
    // nor ".." can name a log file.
    if (name.empty() || name == "." || name == ".." || HasLineBreak(name)) return ERROR_INVALID_PARAMETER;
    const bool append = (mode & EVENT_TRACE_FILE_MODE_APPEND) != 0;
    const bool newFile = (mode & EVENT_TRACE_FILE_MODE_NEWFILE) != 0;
    int openError = 0;
    // The descriptor is readable as well because the header of an existing file is checked through
    // it further down. O_APPEND puts each write at the end of the file, wherever the file position
    // is.
    UniqueFd fd = newFile ? CreateOwnFileAt(folderFd, name, O_RDWR | O_APPEND, 0640, openError)
                          : OpenOwnFileAt(folderFd, name, O_RDWR | O_APPEND, 0640, openError);
    if (!fd) {
        if (openError == EINVAL || openError == EPERM) return ERROR_ACCESS_DENIED;  // not a file of ours
        return Win32ErrorFromErrno(openError, {errno_meaning::kFolderGone, errno_meaning::kPlantedLink});
    }
    // Only the sequential mode gets here with old content. Emptying the file before fstat makes
    // the size 0, so it takes the branch that writes a fresh header.
    if (!append && !newFile && ::ftruncate(fd.Get(), 0) != 0) return Win32FromErrno(errno);
    struct stat status {};
    if (::fstat(fd.Get(), &status) != 0) return Win32FromErrno(errno);
    // The size decides, not the mode: a new file, an emptied one and an empty file opened for
    // append all get a header, while an append file with content keeps the one it has.
    if (status.st_size == 0) {
        TraceFileHeader header{};
        std::memcpy(header.magic, kTraceFileMagic, sizeof(header.magic));
        header.version = kTraceFileVersion;
        header.headerSize = sizeof(header);
        header.sessionGuid = guid;
        if (!WriteAll(fd.Get(), &header, sizeof(header))) return Win32FromErrno(errno);
    } else {
        // Appending to something that is not a trace file would make both unreadable.
        TraceFileHeader header{};
        // pread reads from offset 0 without moving the file position. A file shorter than a header
        // is refused in the same way as one with the wrong magic.
        if (::pread(fd.Get(), &header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header)) ||
            std::memcmp(header.magic, kTraceFileMagic, sizeof(header.magic)) != 0) {
            return ERROR_INVALID_DATA;
        }
    }
    // The caller's descriptor is set only here, so a failed call leaves it as it was.
    result = std::move(fd);
    return ERROR_SUCCESS;
}

// Sends one control request with a reply pipe (and an extra descriptor) and waits for the writer's answer.
DWORD SendControl(const SessionFolder& folder, const SessionFiles& files, detail::WriterCommand command, int extraFd,
                  TraceSessionStatistics* statistics, std::uint64_t argument = 0) {
    sockaddr_un address;
    if (!detail::SocketAddressIn(folder.fd.Get(), files.socket, address)) return ERROR_FILENAME_EXCED_RANGE;
    int pipeFds[2];
    // The answer comes back through this pipe, whose write end travels with the request, so the
    // sending socket needs no address of its own.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Win32FromErrno(errno);
    UniqueFd replyRead(pipeFds[0]);
    UniqueFd replyWrite(pipeFds[1]);
    UniqueFd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sender) return Win32FromErrno(errno);
    // Limits how long sendmsg may block while the writer's queue is full. The milliseconds are
    // split into seconds and microseconds: 2500 would become 2 s and 500000 us.
    timeval timeout{kTraceControlTimeoutMs / 1000, (kTraceControlTimeoutMs % 1000) * 1000};
    ::setsockopt(sender.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));

    detail::WriterRequest request{detail::kWriterRequestMagic, static_cast<std::uint32_t>(command), argument};
    iovec data{&request, sizeof(request)};
    // The reply pipe comes first and the extra descriptor second. With extraFd at -1 only the
    // first is sent, and the lengths below follow fdCount.
    const int fds[2] = {replyWrite.Get(), extraFd};
    const int fdCount = extraFd >= 0 ? 2 : 1;
    // Sized for two descriptors whatever is sent, and aligned because a cmsghdr is written into
    // its start.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 2)] = {};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = sizeof(address);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
    cmsghdr* item = CMSG_FIRSTHDR(&message);
    item->cmsg_level = SOL_SOCKET;
    item->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts. On 64-bit Linux one
    // descriptor gives 20 against 24 bytes, while two give 24 for both.
    item->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
    std::memcpy(CMSG_DATA(item), fds, sizeof(int) * fdCount);
    ssize_t sent;
    do {
        sent = ::sendmsg(sender.Get(), &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return Win32ErrorFromErrno(errno, {errno_meaning::kTraceSessionRequest, errno_meaning::kPlantedLink});
    }
    // Our copy of the write end must go before the wait. The pipe reports its end only when the
    // last write end is closed, so with this one open a request dropped without an answer would
    // take the full timeout.
    replyWrite.Reset();

    pollfd wait{replyRead.Get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&wait, 1, static_cast<int>(kTraceControlTimeoutMs));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return ERROR_TIMEOUT;
    detail::WriterReply reply{};
    ssize_t got;
    do {
        // A writer that closes the pipe without answering wakes the poll too; the read then
        // returns 0 bytes and the size check below catches it.
        got = ::read(replyRead.Get(), &reply, sizeof(reply));
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof(reply)) || reply.magic != detail::kWriterReplyMagic) {
        // The writer closes requests it does not accept without an answer; a writer that is gone does too.
        return detail::IsWriterAlive(folder.fd.Get(), files.lock) ? static_cast<DWORD>(ERROR_ACCESS_DENIED)
                                                                  : static_cast<DWORD>(ERROR_WMI_INSTANCE_NOT_FOUND);
    }
    // The counters are copied whatever status the reply carries. On the earlier returns the
    // caller's structure stays untouched.
    if (statistics != nullptr) {
        statistics->eventsWritten = reply.eventsWritten;
        statistics->eventsLost = reply.eventsLost;
        statistics->bytesWritten = reply.bytesWritten;
    }
    return reply.status;
}

// Creates the socket that receives events and control requests, bound to a name in the session
// folder. Device and inode of the bound name are returned as well, so that the writer can be told
// which socket file is its own.
DWORD BindSocket(const SessionFolder& folder, const std::string& name, UniqueFd& result, dev_t& device,
                 ino_t& inode) {
    sockaddr_un address;
    if (!detail::SocketAddressIn(folder.fd.Get(), name, address)) return ERROR_FILENAME_EXCED_RANGE;
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return Win32FromErrno(errno);
    const int on = 1;
    // Makes the kernel attach the sender's process, user and group ids to each datagram, which the
    // writer's check of control requests relies on. It is set before bind, so no datagram can
    // arrive without them.
    if (::setsockopt(fd.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) return Win32FromErrno(errno);
    // A larger queue lets bursts from many providers wait in the kernel instead of in their send calls.
    const int receiveBuffer = 4 * 1024 * 1024;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    ::unlinkat(folder.fd.Get(), name.c_str(), 0);
    // bind refuses a name that exists, which is why a leftover of an ended session was unlinked
    // just before. StartLocked has by then ruled out a live writer on these files.
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return Win32FromErrno(errno);
    }
    // Any user may send events; control requests are checked against the sender's uid by the writer. Only the
    // folder's owner can put something else under the name, and the folder is ours.
    struct stat status {};
    // The mode is set explicitly because the umask of the starting process cuts down the one bind
    // gives. The name is then examined without following a link, so device and inode are those of
    // the entry itself.
    if (::fchmodat(folder.fd.Get(), name.c_str(), 0666, 0) != 0 ||
        ::fstatat(folder.fd.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(status.st_mode)) {
        return Win32FromErrno(errno);
    }
    device = status.st_dev;
    inode = status.st_ino;
    result = std::move(fd);
    return ERROR_SUCCESS;
}

// New-file mode: the file name holds exactly one "%d" (and no other '%'), which the writer replaces by 1, 2, ...
bool SplitNewFileTemplate(const std::string& name, std::string& prefix, std::string& suffix) {
    // "trace%d.bin" has its marker at 5 and gives "trace" and ".bin"; a bare "%d" gives two empty
    // parts. "a%%d" is refused because its first '%' stands before the "%d", and "a%db%d" because
    // another '%' follows.
    const std::size_t at = name.find("%d");
    if (at == std::string::npos || name.find('%', at + 2) != std::string::npos || name.find('%') != at) {
        return false;
    }
    prefix = name.substr(0, at);
    suffix = name.substr(at + 2);
    return true;
}

// Does the start itself; the caller must hold the ControlLock, so that no other start can come
// between the checks for a live session and the creation of its files. Each step that fails after
// the socket is bound removes the session files again.
DWORD StartLocked(const SessionFolder& folder, const TraceSessionSettings& settings, TraceSessionInfo* info) {
    const SessionFiles files = FilesFor(SessionId(settings.name));
    if (std::optional<TraceSessionInfo> live = FindLiveSession(folder, settings.name, true)) {
        // The caller gets the running session's details along with the error, so it can go on with
        // that session.
        if (info != nullptr) *info = std::move(*live);
        return ERROR_ALREADY_EXISTS;
    }
    if (detail::IsWriterAlive(folder.fd.Get(), files.lock)) return ERROR_BUSY;  // another name, same file names

    detail::WriterSetup setup;
    // The writer is checked before anything of the session is made: a refused one leaves nothing behind.
    setup.programPath = detail::WriterProgramPath();
    std::string refusal;
    if (DWORD error = detail::OpenWriterProgram(setup.programPath, setup.program, refusal)) return error;
    setup.socketName = files.socket;
    // Widened to 64 bits before multiplying: 4096 MB are 4294967296 bytes, one more than 32 bits
    // can hold.
    setup.maxFileBytes = std::uint64_t{settings.maximumFileSizeMb} * 1024 * 1024;
    setup.foreign = settings.foreign;
    std::string firstFile = settings.logFile.filename().native();
    if ((settings.logFileMode & EVENT_TRACE_FILE_MODE_NEWFILE) != 0) {
        // Each new file starts empty under its own number, so neither append nor circular can be
        // combined with this mode, and a size limit of 0 is not accepted.
        if (settings.maximumFileSizeMb == 0 ||
            (settings.logFileMode & (EVENT_TRACE_FILE_MODE_CIRCULAR | EVENT_TRACE_FILE_MODE_APPEND)) != 0 ||
            !SplitNewFileTemplate(firstFile, setup.newFilePrefix, setup.newFileSuffix)) {
            return ERROR_INVALID_PARAMETER;
        }
        setup.newFileMode = true;
        // The first file gets its header from OpenLogFile below. The GUID goes along for the
        // headers of the later files, which the writer opens itself.
        setup.sessionGuid = settings.guid;
        // For "trace%d.bin" the first file opened here is "trace1.bin".
        firstFile = setup.newFilePrefix + "1" + setup.newFileSuffix;
    }
    UniqueFd logFolder;
    if (DWORD error = OpenLogFolder(settings.logFile, logFolder)) return error;
    if (DWORD error = OpenLogFile(logFolder.Get(), firstFile, settings.logFileMode, settings.guid, setup.logFile)) {
        return error;
    }
    // Only a writer in new-file mode has further files to create, so only it keeps the log folder
    // open.
    if (setup.newFileMode) setup.logFolder = std::move(logFolder);
    if (DWORD error = BindSocket(folder, files.socket, setup.socket, setup.socketDevice, setup.socketInode)) {
        return error;
    }
    // The lock is taken here but meant for the writer. A flock belongs to the open file
    // description, so the writer inherits it with the descriptor and holds it after this process
    // has closed its copy; that is what makes the lock a sign of life.
    setup.lock.Reset(::openat(folder.fd.Get(), files.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!setup.lock || ::flock(setup.lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        // The error code is taken before the clean-up, whose own system calls may overwrite errno.
        const DWORD error = Win32FromErrno(errno);
        detail::RemoveSessionFiles(folder, files);
        return error;
    }
    ::fchmod(setup.lock.Get(), 0644);
    // The setup gets a duplicate because the folder stays with the caller. Numbers start at 3 so
    // that the duplicate cannot land on a standard stream that happens to be closed.
    setup.sessionFolder.Reset(::fcntl(folder.fd.Get(), F_DUPFD_CLOEXEC, 3));
    if (!setup.sessionFolder) {
        const DWORD error = Win32FromErrno(errno);
        detail::RemoveSessionFiles(folder, files);
        return error;
    }

    pid_t writer = 0;
    if (DWORD error = detail::LaunchWriter(setup, writer)) {
        detail::RemoveSessionFiles(folder, files);
        return error;
    }
    TraceSessionInfo created;
    created.name = settings.name;
    created.guid = settings.guid;
    created.logFile = settings.logFile;
    created.bufferSizeKb = settings.bufferSizeKb;
    created.maximumFileSizeMb = settings.maximumFileSizeMb;
    created.logFileMode = settings.logFileMode;
    created.handle = NewSessionHandle();
    // StopTraceSession compares the caller with this user id.
    created.ownerUid = ::geteuid();
    // Stopping and following a session both open a pidfd from this number to notice the writer's
    // end.
    created.writerProcessId = static_cast<std::uint32_t>(writer);
    // The description comes last because it makes the session findable, and by now a writer is
    // running behind it. If it cannot be written, that writer is told to stop, since otherwise it
    // would run on for a session nobody can find.
    if (DWORD error = detail::WriteDescription(folder.fd.Get(), files.description, created)) {
        SendControl(folder, files, detail::WriterCommand::Stop, -1, nullptr);
        detail::RemoveSessionFiles(folder, files);
        return error;
    }
    if (info != nullptr) *info = std::move(created);
    return ERROR_SUCCESS;
}

// A pidfd of the session's writer, kept only when the writer still holds its lock after it was opened (so the
// number was still the writer's). Invalid when it is gone or cannot be watched.
UniqueFd OpenWriterProcess(const SessionFolder& folder, const SessionFiles& files, std::uint32_t pid) {
    if (pid == 0) return {};
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (!process || !detail::IsWriterAlive(folder.fd.Get(), files.lock)) return {};
    return process;
}

// A pidfd becomes readable when its process ends, which also works for a process that is not our
// child, as waitpid would not. Running into the timeout is not reported, so the caller cannot
// conclude from the return that the process is gone.
void WaitForProcessEnd(int pidFd, std::uint32_t timeoutMs) {
    pollfd ended{pidFd, POLLIN, 0};
    while (::poll(&ended, 1, static_cast<int>(timeoutMs)) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::filesystem::path TraceSessionFolder() {
    return MachinePath(MachinePlace::Runtime) / detail::kSessionFolderName;
}

namespace {

// Keeps the last failed start for the whole process, across threads. A later success does not
// reset it.
std::atomic<DWORD> g_lastStartError{ERROR_SUCCESS};

DWORD StartSession(const TraceSessionSettings& settings, TraceSessionInfo* info) {
    if (!detail::IsValidSessionName(settings.name) || settings.logFile.empty() ||
        HasLineBreak(settings.logFile.native())) {
        return ERROR_INVALID_PARAMETER;
    }
    // A check prepared for this start and not taken (the start ended before it ran a writer) goes with the start,
    // whichever way it ends.
    struct DropUntakenCheck {
        // Being declared before the folder and the lock, this object is destroyed after them, so
        // the drop happens once the ControlLock is released.
        ~DropUntakenCheck() { detail::DropPreparedWriterProgram(); }
    } dropUntakenCheck;
    SessionFolder folder;
    if (DWORD error = detail::OpenSessionFolder(true, folder)) return error;
    DWORD result;
    {
        ControlLock lock(folder);
        if (!lock.IsHeld()) return Win32FromErrno(lock.Error());
        result = StartLocked(folder, settings, info);
    }
    // Sent after the lock's block has closed, so that the notification does not lengthen the wait
    // of other control calls.
    if (result == ERROR_SUCCESS) detail::ProviderRegistry::NotifySessionsChanged();
    return result;
}

}  // namespace

DWORD StartTraceSession(const TraceSessionSettings& settings, TraceSessionInfo* info) {
    const DWORD result = StartSession(settings, info);
    // An already running session is not recorded as a failure, since the caller has a session to
    // use and its details.
    if (result != ERROR_SUCCESS && result != static_cast<DWORD>(ERROR_ALREADY_EXISTS)) g_lastStartError.store(result);
    return result;
}

DWORD LastTraceSessionStartError() noexcept { return g_lastStartError.load(); }

PreparedTraceSessionStart::~PreparedTraceSessionStart() { Drop(); }

// A check already held is dropped before the other one is taken over. Zeroing the source's ticket
// leaves one owner, so the check is not dropped a second time by its destructor.
PreparedTraceSessionStart& PreparedTraceSessionStart::operator=(PreparedTraceSessionStart&& other) noexcept {
    if (this != &other) {
        Drop();
        ticket_ = other.ticket_;
        other.ticket_ = 0;
    }
    return *this;
}

// Ticket 0 means that nothing is held. Resetting it makes repeated calls harmless, which the
// destructor relies on after an explicit drop.
void PreparedTraceSessionStart::Drop() noexcept {
    if (ticket_ == 0) return;
    detail::DropPreparedWriterProgram(ticket_);
    ticket_ = 0;
}

// Prepares the check of the writer program ahead of a start. An invalid name or a live session
// gives an empty object, because such a start would end before it ran a writer. A session folder
// that cannot be opened does not prevent the preparation.
PreparedTraceSessionStart PrepareTraceSessionStart(std::wstring_view name) {
    if (!detail::IsValidSessionName(name)) return {};
    SessionFolder folder;
    if (detail::OpenSessionFolder(false, folder) == ERROR_SUCCESS && FindLiveSession(folder, name, false)) return {};
    return PreparedTraceSessionStart(detail::PrepareWriterProgram(detail::WriterProgramPath()));
}

// Reads without taking the ControlLock. A session folder that cannot be opened is reported as a
// missing session, and info is written only on success.
DWORD QueryTraceSession(std::wstring_view name, TraceSessionInfo& info) {
    if (!detail::IsValidSessionName(name)) return ERROR_INVALID_PARAMETER;
    SessionFolder folder;
    if (detail::OpenSessionFolder(false, folder) != ERROR_SUCCESS) return ERROR_WMI_INSTANCE_NOT_FOUND;
    std::optional<TraceSessionInfo> live = FindLiveSession(folder, name, false);
    if (!live) return ERROR_WMI_INSTANCE_NOT_FOUND;
    info = std::move(*live);
    return ERROR_SUCCESS;
}

std::vector<TraceSessionInfo> ListTraceSessions() {
    std::vector<TraceSessionInfo> sessions;
    SessionFolder folder;
    if (detail::OpenSessionFolder(false, folder) != ERROR_SUCCESS) return sessions;
    for (const std::string& name : detail::FolderEntries(folder)) {
        const std::size_t suffixLength = std::strlen(detail::kDescriptionSuffix);
        // A name must be longer than the suffix, so that something is left over as the session id.
        if (name.size() <= suffixLength || name.compare(name.size() - suffixLength, suffixLength,
                                                        detail::kDescriptionSuffix) != 0) {
            continue;
        }
        const std::string id = name.substr(0, name.size() - suffixLength);
        // A description can outlive its writer, so one whose lock is no longer held is skipped.
        if (!detail::IsWriterAlive(folder.fd.Get(), FilesFor(id).lock)) continue;
        if (std::optional<TraceSessionInfo> info = detail::ReadDescription(folder.fd.Get(), name)) {
            // The name stored inside must lead back to the id in the file name; a description
            // lying under another session's id is left out.
            if (SessionId(info->name) == id) sessions.push_back(std::move(*info));
        }
    }
    return sessions;
}

// Changes the provider list in the description only; the writer gets no request. Enabling a
// provider again replaces its entry, so each GUID is added once, and disabling one that is not
// listed still succeeds.
DWORD EnableTraceProvider(std::wstring_view name, const TraceProviderEnable& provider, bool enable) {
    if (!detail::IsValidSessionName(name)) return ERROR_INVALID_PARAMETER;
    SessionFolder folder;
    if (detail::OpenSessionFolder(false, folder) != ERROR_SUCCESS) return ERROR_WMI_INSTANCE_NOT_FOUND;
    DWORD result;
    {
        ControlLock lock(folder);
        if (!lock.IsHeld()) return Win32FromErrno(lock.Error());
        std::optional<TraceSessionInfo> live = FindLiveSession(folder, name, true);
        if (!live) return ERROR_WMI_INSTANCE_NOT_FOUND;
        std::vector<TraceProviderEnable>& providers = live->providers;
        auto existing = providers.begin();
        while (existing != providers.end() && existing->provider != provider.provider) ++existing;
        if (enable) {
            if (existing != providers.end()) {
                *existing = provider;
            } else {
                providers.push_back(provider);
            }
        } else if (existing != providers.end()) {
            providers.erase(existing);
        }
        // Reading, changing and rewriting happen under one lock; otherwise two callers enabling
        // different providers could each write a list that lacks the other's entry.
        result = detail::WriteDescription(folder.fd.Get(), FilesFor(SessionId(name)).description, *live);
    }
    if (result == ERROR_SUCCESS) detail::ProviderRegistry::NotifySessionsChanged();
    return result;
}

// Leaves the description alone and therefore takes no ControlLock. The writer's reply supplies
// both the result and the statistics.
DWORD FlushTraceSession(std::wstring_view name, TraceSessionStatistics* statistics) {
    if (!detail::IsValidSessionName(name)) return ERROR_INVALID_PARAMETER;
    SessionFolder folder;
    if (detail::OpenSessionFolder(false, folder) != ERROR_SUCCESS) return ERROR_WMI_INSTANCE_NOT_FOUND;
    if (!FindLiveSession(folder, name, false)) return ERROR_WMI_INSTANCE_NOT_FOUND;
    return SendControl(folder, FilesFor(SessionId(name)), detail::WriterCommand::Flush, -1, statistics);
}

DWORD SwitchTraceLogFile(std::wstring_view name, const std::filesystem::path& newLogFile) {
    if (!detail::IsValidSessionName(name)) return ERROR_INVALID_PARAMETER;
    SessionFolder folder;
    if (detail::OpenSessionFolder(false, folder) != ERROR_SUCCESS) return ERROR_WMI_INSTANCE_NOT_FOUND;
    ControlLock lock(folder);
    if (!lock.IsHeld()) return Win32FromErrno(lock.Error());
    std::optional<TraceSessionInfo> live = FindLiveSession(folder, name, true);
    if (!live) return ERROR_WMI_INSTANCE_NOT_FOUND;
    UniqueFd logFolder;
    if (newLogFile.empty() || HasLineBreak(newLogFile.native())) return ERROR_INVALID_PARAMETER;
    if (DWORD error = OpenLogFolder(newLogFile, logFolder)) return error;
    UniqueFd log;
    const std::string fileName = newLogFile.filename().native();
    // The new file follows the mode the session was started with, so a sequential session empties
    // it and an append session keeps its content. It carries the session's GUID when a header is
    // written.
    if (DWORD error = OpenLogFile(logFolder.Get(), fileName, live->logFileMode, live->guid, log)) return error;
    const SessionFiles files = FilesFor(SessionId(name));
    // The writer receives its own duplicate of the descriptor with the message, so ours can be
    // closed on return. The description changes only after the writer has accepted the file; a
    // refusal leaves the old path recorded.
    if (DWORD error = SendControl(folder, files, detail::WriterCommand::SwitchFile, log.Get(), nullptr)) return error;
    live->logFile = newLogFile;
    return detail::WriteDescription(folder.fd.Get(), files.description, *live);
}

DWORD IncrementTraceLogFile(std::wstring_view name) {
    if (!detail::IsValidSessionName(name)) return ERROR_INVALID_PARAMETER;
    SessionFolder folder;
    if (detail::OpenSessionFolder(false, folder) != ERROR_SUCCESS) return ERROR_WMI_INSTANCE_NOT_FOUND;
    std::optional<TraceSessionInfo> live = FindLiveSession(folder, name, false);
    if (!live) return ERROR_WMI_INSTANCE_NOT_FOUND;
    // Only new-file sessions have a next file. The description needs no update because it keeps
    // the name with "%d" rather than the current number.
    if ((live->logFileMode & EVENT_TRACE_FILE_MODE_NEWFILE) == 0) return ERROR_INVALID_PARAMETER;
    return SendControl(folder, FilesFor(SessionId(name)), detail::WriterCommand::NextFile, -1, nullptr);
}

DWORD UpdateTraceSession(std::wstring_view name, std::uint32_t maximumFileSizeMb) {
    if (!detail::IsValidSessionName(name)) return ERROR_INVALID_PARAMETER;
    SessionFolder folder;
    if (detail::OpenSessionFolder(false, folder) != ERROR_SUCCESS) return ERROR_WMI_INSTANCE_NOT_FOUND;
    ControlLock lock(folder);
    if (!lock.IsHeld()) return Win32FromErrno(lock.Error());
    std::optional<TraceSessionInfo> live = FindLiveSession(folder, name, true);
    if (!live) return ERROR_WMI_INSTANCE_NOT_FOUND;
    // The same rule as at the start: a new-file session must keep a size limit other than 0.
    if (maximumFileSizeMb == 0 && (live->logFileMode & EVENT_TRACE_FILE_MODE_NEWFILE) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    const SessionFiles files = FilesFor(SessionId(name));
    if (DWORD error = SendControl(folder, files, detail::WriterCommand::SetMaxFileSize, -1, nullptr,
                                  std::uint64_t{maximumFileSizeMb} * 1024 * 1024)) {
        return error;
    }
    // Recorded only once the writer has taken the new limit, so a refused change does not show up
    // in later queries.
    live->maximumFileSizeMb = maximumFileSizeMb;
    return detail::WriteDescription(folder.fd.Get(), files.description, *live);
}

// Ends a session in a fixed order: the description goes first, then the writer is asked to stop
// and waited for, and the socket and lock files go last.
DWORD StopTraceSession(std::wstring_view name, TraceSessionStatistics* statistics) {
    if (!detail::IsValidSessionName(name)) return ERROR_INVALID_PARAMETER;
    SessionFolder folder;
    if (detail::OpenSessionFolder(false, folder) != ERROR_SUCCESS) return ERROR_WMI_INSTANCE_NOT_FOUND;
    DWORD result;
    {
        ControlLock lock(folder);
        if (!lock.IsHeld()) return Win32FromErrno(lock.Error());
        std::optional<TraceSessionInfo> live = FindLiveSession(folder, name, true);
        if (!live) return ERROR_WMI_INSTANCE_NOT_FOUND;
        // Root may stop any session, other users only those they started.
        if (::geteuid() != 0 && ::geteuid() != live->ownerUid) return ERROR_ACCESS_DENIED;
        const SessionFiles files = FilesFor(SessionId(name));
        // Opened before the stop request, while the lock still proves that the process id is the
        // writer's. After its exit the number could belong to another process.
        const UniqueFd writer = OpenWriterProcess(folder, files, live->writerProcessId);
        // Providers stop sending once the description is gone; the writer then takes what is already queued.
        ::unlinkat(folder.fd.Get(), files.description.c_str(), 0);
        result = SendControl(folder, files, detail::WriterCommand::Stop, -1, statistics);
        // A writer that does not answer in time is killed through the pidfd, which cannot hit a
        // process that has since received the same id.
        if (result == ERROR_TIMEOUT && writer) ::syscall(SYS_pidfd_send_signal, writer.Get(), SIGKILL, nullptr, 0);
        // With other errors the writer may still be running, so its socket and lock stay in place.
        if (result == ERROR_SUCCESS || result == ERROR_TIMEOUT || result == ERROR_WMI_INSTANCE_NOT_FOUND) {
            // The session is over when its writer is: nothing of it runs on once this returns.
            if (writer) WaitForProcessEnd(writer.Get(), kTraceControlTimeoutMs);
            ::unlinkat(folder.fd.Get(), files.socket.c_str(), 0);
            ::unlinkat(folder.fd.Get(), files.lock.c_str(), 0);
        }
        if (result == ERROR_WMI_INSTANCE_NOT_FOUND) result = ERROR_SUCCESS;  // it ended while we stopped it
    }
    // Sent even when the stop failed, because the description has been removed by then and
    // providers must notice that.
    detail::ProviderRegistry::NotifySessionsChanged();
    return result;
}

}  // namespace platform::trace
