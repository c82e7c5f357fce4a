/*
 * File operations relative to an open folder descriptor, which report failure through a return
 * value and an errno code instead of an exception. A caller opens a folder owned by the effective
 * user, then looks at, opens, renames or removes entries in it by single names. Both ways of
 * asking for an entry's facts end in one statx call, whose record is converted to FILETIME times
 * and plain fields. The error argument is written only on failure, so it means nothing after a
 * success.
 */
#include "platform/volume/DirectoryFiles.h"

#include "platform/core/FileTime.h"
#include "platform/filesystem/CheckedFolder.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// FILETIME itself reaches back to 1601, but a time before 1970 is given as 0 here.
std::uint64_t ToFileTime(std::int64_t seconds, std::uint32_t nanoseconds) noexcept {
    if (seconds < 0) return 0;
    return static_cast<std::uint64_t>(UnixTimeAsFileTime(seconds, nanoseconds));
}

// Keeps a name to one entry directly inside the folder: "a/b" and ".." are refused before a system
// call could resolve them to somewhere else.
bool SingleComponent(const std::string& name) noexcept {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void FromStatx(const struct statx& record, EntryFacts& facts) noexcept {
    const unsigned type = record.stx_mode & S_IFMT;
    facts.type = type == S_IFREG ? EntryType::File
                 : type == S_IFDIR ? EntryType::Folder
                 : type == S_IFLNK ? EntryType::Link
                                   : EntryType::Other;
    facts.size = record.stx_size;
    // stx_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks are
    // 4096 bytes.
    facts.allocated = record.stx_blocks * 512ULL;
    facts.last_write_time = ToFileTime(record.stx_mtime.tv_sec, record.stx_mtime.tv_nsec);
    facts.change_time = ToFileTime(record.stx_ctime.tv_sec, record.stx_ctime.tv_nsec);
    // Not every file system records a birth time; the mask tells whether it was filled in, and the
    // last write time stands in when it was not.
    facts.creation_time = (record.stx_mask & STATX_BTIME) != 0
                              ? ToFileTime(record.stx_btime.tv_sec, record.stx_btime.tv_nsec)
                              : facts.last_write_time;
    facts.owner = record.stx_uid;
    facts.group = record.stx_gid;
    facts.permissions = record.stx_mode & 07777u;
    // An attribute bit says something only where the mask marks it as supported, so both must be
    // set.
    facts.mountRoot = (record.stx_attributes_mask & record.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

bool StatxAt(int folderFd, const char* name, int flags, EntryFacts& facts, int& error) noexcept {
    struct statx record {};
    if (::statx(folderFd, name, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &record) != 0) {
        error = errno;
        return false;
    }
    FromStatx(record, facts);
    return true;
}

}  // namespace

UniqueFd OpenOwnedFolder(const std::filesystem::path& path, int& error) noexcept {
    try {
        // Every folder on the way is walked without following a link, not only the last.
        std::error_code walk;
        UniqueFd folder = OpenCheckedAbsoluteFolder(path, {false}, walk);
        if (!folder) {
            error = walk.value();
            return {};
        }
        struct stat status {};
        if (::fstat(folder.Get(), &status) != 0) {
            error = errno;
            return {};
        }
        // Ownership is checked on the opened descriptor, so the folder judged is the one returned.
        // A folder of root is refused too, unless this process runs as root.
        if (status.st_uid != ::geteuid()) {
            error = EPERM;
            return {};
        }
        return folder;
    } catch (...) {
        error = ENOMEM;
        return {};
    }
}

bool StatAt(int folderFd, const std::string& name, EntryFacts& facts, int& error) noexcept {
    if (!SingleComponent(name)) {
        error = EINVAL;
        return false;
    }
    return StatxAt(folderFd, name.c_str(), AT_SYMLINK_NOFOLLOW, facts, error);
}

bool StatOpenFile(int fd, EntryFacts& facts, int& error) noexcept {
    // AT_EMPTY_PATH makes statx describe the descriptor itself, so a file renamed or unlinked
    // since it was opened is still found.
    return StatxAt(fd, "", AT_EMPTY_PATH, facts, error);
}

UniqueFd OpenFileAt(int folderFd, const std::string& name, OpenAtMode mode, int& error) noexcept {
    if (!SingleComponent(name)) {
        error = EINVAL;
        return {};
    }
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    switch (mode) {
        case OpenAtMode::AppendOrCreate: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
        case OpenAtMode::ReadWriteOrCreate: flags |= O_RDWR | O_CREAT; break;
        case OpenAtMode::WriteExisting: flags |= O_WRONLY; break;
        case OpenAtMode::ReadExisting: flags |= O_RDONLY; break;
    }
    // The mode counts only when the file is created, and the umask is taken off it: 0644 under a
    // umask of 077 gives 0600.
    UniqueFd file(::openat(folderFd, name.c_str(), flags, 0644));
    if (file.Get() < 0) {
        error = errno;
        return {};
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) {
        error = errno;
        return {};
    }
    if (!S_ISREG(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return {};
    }
    // Back to blocking I/O: O_NONBLOCK only kept the open itself from hanging on a FIFO.
    const int current = ::fcntl(file.Get(), F_GETFL);
    if (current >= 0) (void)::fcntl(file.Get(), F_SETFL, current & ~O_NONBLOCK);
    return file;
}

bool RemoveFileAt(int folderFd, const std::string& name, int& error) noexcept {
    if (!SingleComponent(name)) {
        error = EINVAL;
        return false;
    }
    // With no flags unlinkat refuses folders, and a link is removed itself, not its target.
    if (::unlinkat(folderFd, name.c_str(), 0) != 0) {
        error = errno;
        return false;
    }
    return true;
}

bool RenameAt(int fromFolderFd, const std::string& from, int toFolderFd, const std::string& to, int& error) noexcept {
    if (!SingleComponent(from) || !SingleComponent(to)) {
        error = EINVAL;
        return false;
    }
    // An existing file under the new name is replaced in one step. Both folders must be on the
    // same mount, or the call fails with EXDEV.
    if (::renameat(fromFolderFd, from.c_str(), toFolderFd, to.c_str()) != 0) {
        error = errno;
        return false;
    }
    return true;
}

bool WriteAll(int fd, const void* data, std::size_t size, int& error) noexcept {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // A write may take less than asked: if 4 of 10 bytes go out, the next round sends 6 from
        // offset 4. After a failure, the part already written stays in the file.
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::uint64_t SystemTimeAsFileTime() noexcept {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return ToFileTime(now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec));
}

}  // namespace platform
