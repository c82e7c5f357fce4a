/*
 * Implements events that processes share by name, each backed by a three-byte file in a runtime
 * folder. Byte 0 is a fixed 'E', byte 1 the state and byte 2 the reset mode. Two separate locks
 * guard it: a record lock on the first byte, kept as long as an event is open, shows that the
 * event exists, while flock covers reads and changes of the state. Create and Open settle the
 * first lock and hand over the descriptor; Set and Reset then write the state byte, and that write
 * wakes the inotify watch in Wait.
 */
#include "platform/event/NamedEvent.h"

#include "../mutex/MutexLockName.h"
#include "../runtime/SecureFolder.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/runtime/RuntimeFolder.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr char kEventFolder[] = "event";
constexpr char kSignaled = 'S';
constexpr char kNotSignaled = 'N';
constexpr char kManual = 'M';
constexpr char kAuto = 'A';

// The event folder is asked for with the owner of its parent, read from the open descriptor, and
// with mode 0755 for the machine namespace or 0700 for the session.
UniqueFd OpenEventFolder(mutex::MutexNamespace space, std::error_code& error) {
    const bool machine = space == mutex::MutexNamespace::Machine;
    const UniqueFd parent = machine ? OpenMachineRuntimeFolder(error) : OpenSessionRuntimeFolder(error);
    if (!parent) return {};
    struct stat info {};
    if (::fstat(parent.Get(), &info) != 0) {
        error = std::error_code(errno, std::generic_category());
        return {};
    }
    const runtime::FolderPolicy policy{machine ? mode_t{0755} : mode_t{0700}, info.st_uid, false};
    return runtime::OpenOrCreateFolder(parent.Get(), kEventFolder, policy, error);
}

// The event file is opened without following links and made in a folder checked on the way: ELOOP is a planted
// link, ENOENT on making it a folder that went.
DWORD Win32FromErrno(int error) {
    return Win32ErrorFromErrno(error, {errno_meaning::kPlantedLink, errno_meaning::kFolderGone});
}

// The namespace's folder could not be had: a missing namespace, a refused way there, or what the disk said.
DWORD FolderFailure(const std::error_code& error) {
    return Win32ErrorFromErrorCode(error, {errno_meaning::kMissingNamespace, errno_meaning::kPlantedLink});
}

// Returns 0 or the errno value. The lock belongs to the open file description, so two events
// opened in one process count as separate holders, and closing an unrelated descriptor of the file
// does not drop it. Setting another type on the same descriptor converts the lock it has.
int SetExistenceLock(int fd, short type, bool wait) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// True when another open file description holds the existence lock (our own lock does not count).
bool OthersHoldTheEvent(int fd) {
    struct flock range {};
    // Asking about a write lock reveals read locks as well, since a write lock conflicts with both
    // kinds.
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    // A failed query counts as held, so Create does not overwrite the content of an event that may
    // be in use.
    if (::fcntl(fd, F_OFD_GETLK, &range) != 0) return true;
    return range.l_type != F_UNLCK;
}

bool WriteBytes(int fd, const char* data, std::size_t size, off_t offset) {
    while (true) {
        const ssize_t written = ::pwrite(fd, data, size, offset);
        if (written == static_cast<ssize_t>(size)) return true;
        if (written < 0 && errno == EINTR) continue;
        return false;
    }
}

// Gives 0 at the end of the file or on an error. That equals neither kSignaled nor kManual, so
// callers see an unsignaled, auto-reset event.
char ReadByte(int fd, off_t offset) {
    char value = 0;
    while (::pread(fd, &value, 1, offset) < 0 && errno == EINTR) {
    }
    return value;
}

int LockState(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

void UnlockState(int fd) {
    ::flock(fd, LOCK_UN);
}

// Writes the content of a fresh event while the caller holds the write lock, then keeps a read lock only.
bool InitialiseFresh(int fd, bool manualReset, bool initialState) {
    // A manual-reset event that starts signaled is stored as "ESM".
    const char content[3] = {'E', initialState ? kSignaled : kNotSignaled, manualReset ? kManual : kAuto};
    if (::ftruncate(fd, 0) != 0 || !WriteBytes(fd, content, sizeof content, 0)) return false;
    // The change to a read lock lets waiting openers in, so it has to come after the content is
    // complete.
    return SetExistenceLock(fd, F_RDLCK, false) == 0;
}

}  // namespace

NamedEvent NamedEvent::Create(std::wstring_view name, bool manualReset, bool initialState) {
    NamedEvent event;
    if (name.empty()) {
        event.status_ = static_cast<DWORD>(ERROR_INVALID_PARAMETER);
        return event;
    }
    const mutex::MutexLocation location = mutex::LocateMutex(name);
    std::error_code error;
    const UniqueFd folder = OpenEventFolder(location.space, error);
    if (!folder) {
        event.status_ = FolderFailure(error);
        return event;
    }
    // The file outlives its event, so finding it here says nothing about whether the event exists;
    // the locks below decide that.
    UniqueFd fd(::openat(folder.Get(), location.fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    struct stat info {};
    if (!fd || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        event.status_ = fd ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : Win32FromErrno(errno);
        return event;
    }
    bool fresh = false;
    // The write lock is granted only while nobody else holds the byte, so success means that no
    // event of this name is open.
    if (const int probe = SetExistenceLock(fd.Get(), F_WRLCK, false); probe == 0) {
        fresh = true;
    } else if (probe == EAGAIN || probe == EACCES) {
        // Held elsewhere; its creator may hold the write lock for a moment while it sets up.
        if (const int shared = SetExistenceLock(fd.Get(), F_RDLCK, true); shared != 0) {
            event.status_ = Win32FromErrno(shared);
            return event;
        }
        // The holder may have gone between the probe and our read lock: then the event is ours to make.
        if (!OthersHoldTheEvent(fd.Get()) && SetExistenceLock(fd.Get(), F_WRLCK, false) == 0) fresh = true;
    } else {
        event.status_ = Win32FromErrno(probe);
        return event;
    }
    if (fresh) {
        if (!InitialiseFresh(fd.Get(), manualReset, initialState)) {
            event.status_ = Win32FromErrno(errno);
            return event;
        }
        event.manualReset_ = manualReset;
        event.status_ = static_cast<DWORD>(ERROR_SUCCESS);
    } else {
        event.manualReset_ = ReadByte(fd.Get(), 2) == kManual;
        event.status_ = static_cast<DWORD>(ERROR_ALREADY_EXISTS);
    }
    // The descriptor is handed over only on success. On the earlier returns it closes with `fd`,
    // which gives up the existence lock.
    event.fd_ = std::move(fd);
    return event;
}

NamedEvent NamedEvent::Open(std::wstring_view name) {
    NamedEvent event;
    if (name.empty()) {
        event.status_ = static_cast<DWORD>(ERROR_INVALID_PARAMETER);
        return event;
    }
    const mutex::MutexLocation location = mutex::LocateMutex(name);
    std::error_code error;
    const UniqueFd folder = OpenEventFolder(location.space, error);
    if (!folder) {
        event.status_ = FolderFailure(error);
        return event;
    }
    UniqueFd fd(::openat(folder.Get(), location.fileName.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        event.status_ = Win32ErrorFromErrno(errno, {errno_meaning::kPlantedLink});
        return event;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        event.status_ = static_cast<DWORD>(ERROR_ACCESS_DENIED);
        return event;
    }
    // Only look, never probe with a write lock: a creator racing with us must not take us for a holder.
    if (!OthersHoldTheEvent(fd.Get()) || SetExistenceLock(fd.Get(), F_RDLCK, true) != 0 ||
        !OthersHoldTheEvent(fd.Get())) {
        event.status_ = static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
        return event;
    }
    event.manualReset_ = ReadByte(fd.Get(), 2) == kManual;
    event.status_ = static_cast<DWORD>(ERROR_SUCCESS);
    event.fd_ = std::move(fd);
    return event;
}

// Takes the state lock so that the write cannot fall between the read and the consuming write of a
// Wait on another descriptor. An event without a descriptor gives false.
bool NamedEvent::WriteState(char state) {
    if (!fd_ || LockState(fd_.Get()) != 0) return false;
    const bool written = WriteBytes(fd_.Get(), &state, 1, 1);
    UnlockState(fd_.Get());
    return written;
}

bool NamedEvent::Set() {
    return WriteState(kSignaled);
}

bool NamedEvent::Reset() {
    return WriteState(kNotSignaled);
}

EventWaitResult NamedEvent::Wait(std::uint32_t timeoutMs) {
    if (!fd_) return EventWaitResult::Failed;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Watch before the first look, so a Set between a look and the poll is not missed.
    const UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watch) return EventWaitResult::Failed;
    // The path under /proc leads to the open file itself, so the watch does not depend on the
    // file's name still pointing to it.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
    if (::inotify_add_watch(watch.Get(), self.c_str(), IN_MODIFY) < 0) return EventWaitResult::Failed;
    while (true) {
        if (LockState(fd_.Get()) != 0) return EventWaitResult::Failed;
        const bool signaled = ReadByte(fd_.Get(), 1) == kSignaled;
        // An auto-reset event is consumed under the same lock as the look, so of several waiting
        // processes one takes the signal. The others wake, find 'N' and poll again.
        const bool consumed = signaled && !manualReset_ ? WriteBytes(fd_.Get(), &kNotSignaled, 1, 1) : true;
        UnlockState(fd_.Get());
        if (signaled) return consumed ? EventWaitResult::Signaled : EventWaitResult::Failed;

        int waitMs = -1;
        if (timeoutMs != kInfinite) {
            // Rounding up turns a remaining 0.4 ms into a wait of 1 ms instead of a busy loop of
            // zero waits. The state was read before this check, so a timeout of 0 still gets one
            // look.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return EventWaitResult::Timeout;
            waitMs = static_cast<int>(left);
        }
        pollfd entry{watch.Get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, waitMs);
        if (ready < 0 && errno != EINTR) return EventWaitResult::Failed;
        char drain[4096];
        // Empties the queue, as leftover notices would make the next poll return at once. The
        // descriptor is non-blocking, so the loop ends when nothing is left.
        while (::read(watch.Get(), drain, sizeof drain) > 0) {
        }
    }
}

// Closing the descriptor also gives up this holder's existence lock. The file stays behind for a
// later Create to use again.
void NamedEvent::Close() noexcept {
    fd_.Reset();
    status_ = static_cast<DWORD>(ERROR_INVALID_HANDLE);
}

std::filesystem::path NamedEvent::EventFilePath(std::wstring_view name) {
    const mutex::MutexLocation location = mutex::LocateMutex(name);
    std::error_code error;
    // Opening the folder creates it where needed and checks it; the descriptor is then dropped.
    // Failure gives an empty path, while the event file itself need not exist.
    if (!OpenEventFolder(location.space, error)) return {};
    const bool machine = location.space == mutex::MutexNamespace::Machine;
    const std::filesystem::path parent = machine ? MachineRuntimeFolder(error) : SessionRuntimeFolder(error);
    if (error) return {};
    return parent / kEventFolder / location.fileName;
}

}  // namespace platform
