/*
 * Reports changes to the entries of one directory by turning inotify events into Windows-style
 * notification records in a caller's buffer. A worker thread sleeps in poll, drains kernel events
 * into a queue and answers the one pending read from it. The completion runs on that worker thread
 * with the lock released, so it may issue the next read itself. One mutex guards the queue, the
 * pending read and the flags, while an eventfd wakes the worker when a read arrives or the watch
 * ends. Changes are collected from the first read on, including those that happen between reads.
 */
#include "platform/watch/DirectoryWatch.h"

#include "platform/core/ErrnoCodes.h"
#include "platform/core/FileTime.h"
#include "platform/core/UniqueFd.h"
#include "platform/text/TextEncoding.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

// Changes kept while no read collects them; beyond this they are lost, as with a full system buffer.
constexpr std::size_t kMaxQueuedChanges = 16384;
constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr std::uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000C;

// Atomic because Read checks it before taking any lock; a class above this value is refused as an
// invalid function.
std::atomic<std::uint32_t> g_highestClass{ReadDirectoryNotifyFullInformation};

// inotify's ENOSPC is the watch limit; anything else means what it means anywhere.
DWORD Win32FromErrno(int error) noexcept { return Win32ErrorFromErrno(error, {errno_meaning::kWatchLimit}); }

std::int64_t FileTimeOf(const struct statx_timestamp& time) noexcept {
    return UnixTimeAsFileTime(time.tv_sec, time.tv_nsec);
}

struct Change {
    std::uint32_t action;
    std::string name;
};

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
std::size_t Align8(std::size_t value) noexcept { return (value + 7) & ~std::size_t{7}; }

}  // namespace

struct DirectoryWatch::State {
    // No descriptor of the directory is kept: an open one would keep a deleted directory alive and hide its end.
    std::string directory;
    // Both descriptors are non-blocking: Drain reads until nothing is left, and must not hang
    // there while it holds the lock.
    UniqueFd inotify;
    UniqueFd wake;
    // The directory's inode number, reported as the parent id in extended records; it stays 0 if
    // the directory could not be examined when opened.
    std::int64_t directoryId = 0;

    std::mutex mutex;
    std::condition_variable idle;
    std::thread worker;
    bool quit = false;
    int watch = -1;
    bool reading = false;   // a read was issued: changes are collected from then on
    // Set once a read has asked for accesses; the kernel watch then keeps reporting them, and
    // Wanted drops them for reads that did not ask.
    bool accessWatched = false;
    // The directory or its watch has ended. This is never cleared, so each later read is refused.
    bool gone = false;
    // Changes were lost, in the kernel's queue or in this one; the next read to be answered
    // reports it and clears the flag.
    bool overflowed = false;
    std::deque<Change> queue;

    // The pending read.
    bool pending = false;
    void* buffer = nullptr;
    std::uint32_t length = 0;
    std::uint32_t informationClass = 0;
    std::uint32_t filter = 0;
    Completion completion;

    // True while a completion runs without the lock; runningThread has a meaning only during that
    // time.
    bool running = false;
    std::thread::id runningThread;

    // The eventfd keeps a counter, so a wake sent before the worker reaches poll is not lost, and
    // several wakes in a row merge into one.
    void Wake() noexcept {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake.Get(), &one, sizeof(one));
    }

    static std::uint32_t MaskFor(std::uint32_t filter) noexcept {
        // IN_DELETE_SELF is asked for whatever the filter, since the end of the directory must
        // always be noticed. IN_ONLYDIR makes adding the watch fail on anything but a directory.
        std::uint32_t mask = IN_ONLYDIR | IN_DELETE_SELF;
        if ((filter & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME)) != 0) {
            mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
        }
        if ((filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)) != 0) mask |= IN_MODIFY;
        // A creation time never changes here (the birth time is fixed), so FILE_NOTIFY_CHANGE_CREATION adds nothing.
        if ((filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY | FILE_NOTIFY_CHANGE_LAST_WRITE)) !=
            0) {
            // A last-write filter needs this too: setting a file's times explicitly arrives as
            // IN_ATTRIB, not as IN_MODIFY.
            mask |= IN_ATTRIB;
        }
        if ((filter & FILE_NOTIFY_CHANGE_LAST_ACCESS) != 0) mask |= IN_ACCESS;
        return mask;
    }

    // The kernel watch is wider than a read's filter, so each event is matched against it here. A
    // new subfolder carries IN_ISDIR, for example, and is dropped when the filter has only
    // FILE_NOTIFY_CHANGE_FILE_NAME.
    static bool Wanted(std::uint32_t filter, std::uint32_t mask) noexcept {
        const bool isDirectory = (mask & IN_ISDIR) != 0;
        if ((mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0) {
            return (filter & (isDirectory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)) != 0;
        }
        if ((mask & IN_MODIFY) != 0) return (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)) != 0;
        if ((mask & IN_ATTRIB) != 0) {
            return (filter &
                    (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY | FILE_NOTIFY_CHANGE_LAST_WRITE)) != 0;
        }
        if ((mask & IN_ACCESS) != 0) return (filter & FILE_NOTIFY_CHANGE_LAST_ACCESS) != 0;
        return false;
    }

    void Enqueue(std::uint32_t action, std::string name) {
        // The new change is dropped and the older ones stay for now, but with a gap in them they
        // are no full account: the worker clears them all when it reports the overflow.
        if (queue.size() >= kMaxQueuedChanges) {
            overflowed = true;
            return;
        }
        queue.push_back(Change{action, std::move(name)});
    }

    // Moves what the kernel has collected into the queue; called with the lock held.
    void Drain() {
        alignas(struct inotify_event) char chunk[64 * 1024];
        for (;;) {
            const ssize_t got = ::read(inotify.Get(), chunk, sizeof(chunk));
            // Once the kernel has nothing more, the read fails with EAGAIN, which is the normal
            // way out of the loop.
            if (got <= 0) return;
            std::size_t offset = 0;
            while (offset + sizeof(struct inotify_event) <= static_cast<std::size_t>(got)) {
                struct inotify_event event {};
                std::memcpy(&event, chunk + offset, sizeof(event));
                const std::size_t size = sizeof(event) + event.len;
                if (offset + size > static_cast<std::size_t>(got)) return;
                const char* namePointer = chunk + offset + sizeof(event);
                // event.len includes the zero bytes that pad the name, so the real end has to be
                // searched for within that length.
                std::string name(namePointer, ::strnlen(namePointer, event.len));
                offset += size;
                // This must come before the watch number is compared: an overflow event carries -1
                // as its watch and would be skipped as foreign.
                if ((event.mask & IN_Q_OVERFLOW) != 0) {
                    overflowed = true;
                    continue;
                }
                // IN_IGNORED means that the kernel has dropped the watch, as after a deletion or
                // an unmount, so no further event can come.
                if ((event.mask & (IN_DELETE_SELF | IN_IGNORED)) != 0) {
                    if (event.wd == watch) gone = true;
                    continue;
                }
                // The filter is that of the latest read issued. Between reads it still decides
                // what is queued, even if the next read asks for something else.
                if (event.wd != watch || !reading || !Wanted(filter, event.mask)) continue;
                if ((event.mask & IN_MOVED_FROM) != 0) {
                    // The kernel writes both halves of a rename together: the matching half follows at once.
                    struct inotify_event next {};
                    // The pair is joined only if both halves lie in this chunk. Otherwise the old
                    // name is reported as removed, and the new one, met later, as added.
                    if (offset + sizeof(next) <= static_cast<std::size_t>(got)) {
                        std::memcpy(&next, chunk + offset, sizeof(next));
                        if ((next.mask & IN_MOVED_TO) != 0 && next.cookie == event.cookie &&
                            offset + sizeof(next) + next.len <= static_cast<std::size_t>(got)) {
                            const char* newPointer = chunk + offset + sizeof(next);
                            Enqueue(FILE_ACTION_RENAMED_OLD_NAME, std::move(name));
                            Enqueue(FILE_ACTION_RENAMED_NEW_NAME, std::string(newPointer, ::strnlen(newPointer, next.len)));
                            // Steps over the second half as well, or the new name would be
                            // reported again as an addition.
                            offset += sizeof(next) + next.len;
                            continue;
                        }
                    }
                    // Without a matching half the entry has left the directory, which is a removal
                    // for whoever watches it.
                    Enqueue(FILE_ACTION_REMOVED, std::move(name));
                } else if ((event.mask & IN_MOVED_TO) != 0 || (event.mask & IN_CREATE) != 0) {
                    Enqueue(FILE_ACTION_ADDED, std::move(name));
                } else if ((event.mask & IN_DELETE) != 0) {
                    Enqueue(FILE_ACTION_REMOVED, std::move(name));
                } else {
                    Enqueue(FILE_ACTION_MODIFIED, std::move(name));
                }
            }
        }
    }

    DirectoryChangeInfo InfoOf(const std::string& name) const {
        DirectoryChangeInfo info{};
        struct statx status {};
        // The entry is examined when the record is written, not when the change happened. One that
        // is gone by then, as after a removal, leaves the information as initialized, while its
        // name and action are still reported.
        if (::statx(AT_FDCWD, (directory + "/" + name).c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                    STATX_BASIC_STATS | STATX_BTIME, &status) != 0) {
            return info;
        }
        info.creationTime = FileTimeOf((status.stx_mask & STATX_BTIME) != 0 ? status.stx_btime : status.stx_mtime);
        info.lastModificationTime = FileTimeOf(status.stx_mtime);
        info.lastChangeTime = FileTimeOf(status.stx_ctime);
        info.lastAccessTime = FileTimeOf(status.stx_atime);
        info.allocatedLength = static_cast<std::int64_t>(status.stx_blocks * 512);
        info.fileSize = static_cast<std::int64_t>(status.stx_size);
        if (S_ISDIR(status.stx_mode)) {
            info.fileAttributes = FILE_ATTRIBUTE_DIRECTORY;
            info.fileSize = 0;
        } else {
            info.fileAttributes = FILE_ATTRIBUTE_ARCHIVE;
        }
        if (S_ISLNK(status.stx_mode)) {
            info.fileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
            info.reparsePointTag = IO_REPARSE_TAG_SYMLINK;
        }
        // Read-only here means that no write bit is set for owner, group or others; whether this
        // process could write does not matter.
        if ((status.stx_mode & 0222) == 0) info.fileAttributes |= FILE_ATTRIBUTE_READONLY;
        info.fileId = static_cast<std::int64_t>(status.stx_ino);
        info.parentFileId = directoryId;
        return info;
    }

    // Writes as many queued changes as fit; called with the lock held. 0: the first change did not fit (dropped).
    std::uint32_t Format() {
        auto* out = static_cast<std::uint8_t*>(buffer);
        const bool extended = informationClass != ReadDirectoryNotifyInformation;
        const std::size_t nameOffset = extended ? kDirectoryNotifyExtendedNameOffset : kDirectoryNotifyBasicNameOffset;
        std::size_t used = 0;
        std::size_t previous = 0;
        bool any = false;
        while (!queue.empty()) {
            const Change& change = queue.front();
            const std::wstring name = Utf8ToWide(change.name);
            const std::size_t nameBytes = name.size() * sizeof(wchar_t);
            const std::size_t start = Align8(used);
            const std::size_t size = nameOffset + nameBytes;
            // Since start is already aligned, the gap before the record counts towards the space.
            // The full class stores the name's length in two bytes, so a longer name cannot be
            // expressed there.
            if (start + size > length || (informationClass == ReadDirectoryNotifyFullInformation && nameBytes > 0xFFFF)) {
                // If the change stayed in the queue, each later read with a buffer of this size
                // would fail on it again. After at least one record, the change is kept for the
                // next read instead.
                if (!any) queue.pop_front();
                break;
            }
            // The zeroed header leaves the next-record offset at 0, which marks the last record;
            // it is filled in only when another one follows.
            std::memset(out + start, 0, nameOffset);
            std::memcpy(out + start + 4, &change.action, 4);
            const auto nameLength = static_cast<std::uint32_t>(nameBytes);
            if (extended) {
                const DirectoryChangeInfo info = InfoOf(change.name);
                std::memcpy(out + start + 8, &info, sizeof(info));
                if (informationClass == ReadDirectoryNotifyFullInformation) {
                    const auto shortLength = static_cast<std::uint16_t>(nameLength);
                    std::memcpy(out + start + kDirectoryNotifyExtendedNameLengthOffset, &shortLength, 2);
                } else {
                    std::memcpy(out + start + kDirectoryNotifyExtendedNameLengthOffset, &nameLength, 4);
                }
            } else {
                std::memcpy(out + start + 8, &nameLength, 4);
            }
            std::memcpy(out + start + nameOffset, name.data(), nameBytes);
            if (any) {
                // The offset counts from the start of the previous record. If the first record
                // ends at byte 30, the second starts at 32 and 32 is written into the first.
                const auto next = static_cast<std::uint32_t>(start - previous);
                std::memcpy(out + previous, &next, 4);
            }
            previous = start;
            used = start + size;
            any = true;
            // Popped only now, because change refers to the element at the front of the queue.
            queue.pop_front();
        }
        return static_cast<std::uint32_t>(used);
    }

    void Run() {
        std::unique_lock lock(mutex);
        while (!quit) {
            if (pending && (gone || overflowed || !queue.empty())) {
                DWORD error = ERROR_SUCCESS;
                std::uint32_t bytes = 0;
                // An overflow outranks queued changes and is reported as success with 0 bytes, the
                // Windows sign that the caller must list the directory again. Queued changes in
                // turn come before the directory's end, so a read pending at that moment still
                // gets them.
                if (overflowed) {
                    overflowed = false;
                    queue.clear();
                } else if (!queue.empty()) {
                    bytes = Format();
                } else {
                    error = ERROR_ACCESS_DENIED;
                }
                // The read is taken off before the lock is released, so that the completion can
                // issue the next one without getting ERROR_BUSY.
                Completion done = std::move(completion);
                completion = nullptr;
                pending = false;
                running = true;
                runningThread = std::this_thread::get_id();
                lock.unlock();
                // The lock must be free here: Read and Cancel take the same mutex, and it is not
                // recursive.
                done(error, bytes);
                // Destroys what the callback holds while running is still set, so Cancel on
                // another thread returns only after that is gone too.
                done = nullptr;
                lock.lock();
                running = false;
                idle.notify_all();
                continue;
            }
            lock.unlock();
            struct pollfd fds[2] = {{inotify.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            lock.lock();
            if (ready < 0 && errno != EINTR) break;
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                // Reading resets the counter; otherwise poll would return at once every time.
                [[maybe_unused]] const auto got = ::read(wake.Get(), &count, sizeof(count));
            }
            if ((fds[0].revents & POLLIN) != 0) Drain();
        }
    }
};

DirectoryWatch::DirectoryWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<DirectoryWatch> DirectoryWatch::Open(const std::wstring& directory, DWORD& error) {
    error = ERROR_SUCCESS;
    auto state = std::make_unique<State>();
    state->directory = WideToUtf8(directory);
    state->inotify.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    state->wake.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (state->inotify.Get() < 0 || state->wake.Get() < 0) {
        error = Win32FromErrno(errno);
        return nullptr;
    }
    // Every kind of change but accesses is watched from the start; a read's filter picks what it reports.
    constexpr std::uint32_t kAllButAccess =
        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES |
        FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
    state->watch = ::inotify_add_watch(state->inotify.Get(), state->directory.c_str(), State::MaskFor(kAllButAccess));
    if (state->watch < 0) {
        error = Win32FromErrno(errno);
        return nullptr;
    }
    struct stat status {};
    if (::stat(state->directory.c_str(), &status) == 0) state->directoryId = static_cast<std::int64_t>(status.st_ino);
    // The pointer stays good when the unique_ptr is moved into the watch, since the State itself
    // does not move, and the destructor joins the worker before the State is released.
    State* raw = state.get();
    state->worker = std::thread([raw] { raw->Run(); });
    return std::unique_ptr<DirectoryWatch>(new DirectoryWatch(std::move(state)));
}

// Waits for a running completion, while a read still pending is dropped without its completion
// being called. This must not run inside a completion, since the worker thread cannot join itself.
DirectoryWatch::~DirectoryWatch() {
    {
        std::scoped_lock lock(state_->mutex);
        state_->quit = true;
        state_->pending = false;
        state_->Wake();
    }
    if (state_->worker.joinable()) state_->worker.join();
}

DWORD DirectoryWatch::Read(void* buffer, std::uint32_t length, bool watchSubtree, std::uint32_t notifyFilter,
                           std::uint32_t informationClass, Completion completion) {
    if (informationClass < ReadDirectoryNotifyInformation || informationClass > ReadDirectoryNotifyFullInformation ||
        informationClass > g_highestClass.load()) {
        return kDirectoryWatchInvalidFunction;
    }
    if (watchSubtree) return ERROR_NOT_SUPPORTED;
    if (buffer == nullptr || length == 0 || notifyFilter == 0 || !completion) return ERROR_INVALID_PARAMETER;
    std::scoped_lock lock(state_->mutex);
    if (state_->pending) return ERROR_BUSY;
    if (state_->gone) return ERROR_ACCESS_DENIED;
    if ((notifyFilter & FILE_NOTIFY_CHANGE_LAST_ACCESS) != 0 && !state_->accessWatched) {
        // IN_MASK_ADD widens the existing watch instead of replacing its mask. The same directory
        // gives the same watch number, so another number means that the path now leads elsewhere.
        if (::inotify_add_watch(state_->inotify.Get(), state_->directory.c_str(), IN_ONLYDIR | IN_MASK_ADD | IN_ACCESS) !=
            state_->watch) {
            return ERROR_ACCESS_DENIED;
        }
        state_->accessWatched = true;
    }
    state_->reading = true;
    state_->pending = true;
    // The worker writes into this buffer later, so it must stay valid until the completion is
    // called or Cancel has returned.
    state_->buffer = buffer;
    state_->length = length;
    state_->informationClass = informationClass;
    state_->filter = notifyFilter;
    state_->completion = std::move(completion);
    // The worker may be asleep in poll although changes are already queued, and no new event need
    // come to wake it.
    state_->Wake();
    return ERROR_SUCCESS;
}

void DirectoryWatch::Cancel() {
    std::unique_lock lock(state_->mutex);
    // Inside a completion the caller is the worker itself, and waiting for running to clear would
    // never end.
    if (!state_->running || state_->runningThread != std::this_thread::get_id()) {
        state_->idle.wait(lock, [this] { return !state_->running; });
    }
    // Cleared after the wait: a completion that was running may have issued the next read.
    state_->pending = false;
    state_->completion = nullptr;
}

namespace watch_testing {
void SetHighestInformationClass(std::uint32_t informationClass) { g_highestClass.store(informationClass); }
}  // namespace watch_testing

}  // namespace platform
