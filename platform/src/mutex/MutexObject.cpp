#include "MutexObject.h"

#include "TimedFileLock.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/process/ProcessInfo.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::mutex {
namespace {

constexpr char kOwned = 'O';
constexpr char kFree = 'F';

// Every open mutex of this process, by lock-file identity. Opening, closing and the existence probe happen under
// its lock, so a handle closing in one thread cannot be mistaken for another process by a thread opening.
struct ObjectTable {
    std::mutex lock;
    std::map<std::pair<dev_t, ino_t>, std::shared_ptr<MutexObject>> objects;
};

ObjectTable& Table() {
    static ObjectTable table;
    return table;
}

// The lock file is opened without following links and made in a folder checked on the way: ELOOP is a planted
// link, ENOENT on making it a folder that went.
DWORD Win32FromErrno(int error) {
    return Win32ErrorFromErrno(error, {errno_meaning::kPlantedLink, errno_meaning::kFolderGone});
}

int SetRangeLock(int fd, short type, bool wait) {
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

bool WriteMarker(int fd, char marker) {
    while (true) {
        const ssize_t written = ::pwrite(fd, &marker, 1, 0);
        if (written == 1) return true;
        if (written < 0 && errno == EINTR) continue;
        return false;
    }
}

char ReadMarker(int fd) {
    char marker = kFree;
    while (::pread(fd, &marker, 1, 0) < 0 && errno == EINTR) {
    }
    return marker;
}

}  // namespace

std::shared_ptr<MutexObject> MutexObject::OpenHandle(int folderFd, const std::string& fileName, Mode mode,
                                                     bool initialOwner, DWORD& status) {
    ObjectTable& table = Table();
    std::scoped_lock guard(table.lock);
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (mode == Mode::CreateOrOpen ? O_CREAT : 0);
    UniqueFd fd(::openat(folderFd, fileName.c_str(), flags, 0600));
    if (!fd) {
        status = mode == Mode::OpenExisting ? Win32ErrorFromErrno(errno, {errno_meaning::kPlantedLink})
                                            : Win32FromErrno(errno);
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        status = static_cast<DWORD>(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const auto key = std::make_pair(info.st_dev, info.st_ino);
    const DWORD opened = mode == Mode::CreateOrOpen ? static_cast<DWORD>(ERROR_ALREADY_EXISTS)
                                                    : static_cast<DWORD>(ERROR_SUCCESS);
    if (auto found = table.objects.find(key); found != table.objects.end()) {
        ++found->second->handles_;
        status = opened;
        return found->second;
    }

    auto object = std::make_shared<MutexObject>(std::move(fd));
    object->device_ = info.st_dev;
    object->inode_ = info.st_ino;
    const int probe = SetRangeLock(object->fd_.Get(), F_WRLCK, false);
    if (probe == 0) {
        // No other process has this mutex open: it is new, whatever an earlier owner left in the file.
        if (mode == Mode::OpenExisting) {
            status = static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        if (initialOwner ? !object->TakeInitialOwnership() : !WriteMarker(object->fd_.Get(), kFree)) {
            status = Win32FromErrno(errno);
            return nullptr;
        }
        if (const int downgrade = SetRangeLock(object->fd_.Get(), F_RDLCK, false); downgrade != 0) {
            status = Win32FromErrno(downgrade);
            return nullptr;
        }
        status = static_cast<DWORD>(ERROR_SUCCESS);
    } else if (probe == EAGAIN || probe == EACCES) {
        // Another process has it open; its creator may hold the write lock for a moment while it sets up.
        if (const int shared = SetRangeLock(object->fd_.Get(), F_RDLCK, true); shared != 0) {
            status = Win32FromErrno(shared);
            return nullptr;
        }
        status = opened;
    } else {
        status = Win32FromErrno(probe);
        return nullptr;
    }
    object->handles_ = 1;
    table.objects.emplace(key, object);
    return object;
}

void MutexObject::CloseHandle(const std::shared_ptr<MutexObject>& object) noexcept {
    if (!object) return;
    ObjectTable& table = Table();
    std::scoped_lock guard(table.lock);
    if (object->handles_ == 0 || --object->handles_ > 0) return;
    table.objects.erase(std::make_pair(object->device_, object->inode_));
    object->CloseFile();
}

// Only the creator runs this, before any other process can open the mutex, so the flock is free.
bool MutexObject::TakeInitialOwnership() {
    if (::flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) return false;
    if (!WriteMarker(fd_.Get(), kOwned)) {
        ::flock(fd_.Get(), LOCK_UN);
        return false;
    }
    owner_ = CurrentThreadId();
    recursion_ = 1;
    return true;
}

void MutexObject::CloseFile() noexcept {
    std::scoped_lock guard(lock_);
    closed_ = true;
    // An owner's flock goes with the descriptor; the 'O' it leaves tells the next owner the mutex was abandoned.
    fd_.Reset();
    released_.notify_all();
}

MutexWaitResult MutexObject::Wait(std::uint32_t timeoutMs) {
    const std::uint32_t self = CurrentThreadId();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeoutMs != NamedMutex::kInfinite) {
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    std::unique_lock guard(lock_);
    if (closed_) return MutexWaitResult::Failed;
    if (owner_ == self) {
        if (recursion_ == UINT32_MAX) return MutexWaitResult::Failed;
        ++recursion_;
        return MutexWaitResult::Acquired;
    }
    const auto free = [this] { return owner_ == 0 || closed_; };
    if (deadline) {
        if (!released_.wait_until(guard, *deadline, free)) return MutexWaitResult::Timeout;
    } else {
        released_.wait(guard, free);
    }
    if (closed_) return MutexWaitResult::Failed;
    // This thread now has the process's turn; other processes are kept out by the flock below.
    owner_ = self;
    const int fd = fd_.Get();
    guard.unlock();
    const int locked = LockFileExclusive(fd, deadline);
    guard.lock();
    if (locked != 0 || closed_) {
        owner_ = 0;
        released_.notify_one();
        if (locked == 0) return MutexWaitResult::Failed;
        return locked == ETIMEDOUT ? MutexWaitResult::Timeout : MutexWaitResult::Failed;
    }
    const bool abandoned = ReadMarker(fd) == kOwned;
    WriteMarker(fd, kOwned);
    recursion_ = 1;
    return abandoned ? MutexWaitResult::Abandoned : MutexWaitResult::Acquired;
}

bool MutexObject::Release() {
    std::scoped_lock guard(lock_);
    if (closed_ || owner_ != CurrentThreadId() || recursion_ == 0) return false;
    if (--recursion_ > 0) return true;
    WriteMarker(fd_.Get(), kFree);
    ::flock(fd_.Get(), LOCK_UN);
    owner_ = 0;
    released_.notify_one();
    return true;
}

}  // namespace platform::mutex
