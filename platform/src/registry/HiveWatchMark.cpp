#include "HiveWatchMark.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace platform::registry::hive_watch_mark {
namespace {

std::string MarkName(const std::string& hiveFile) { return hiveFile + "-watch"; }

// A lock on the first byte, with open-file-description locks: they tell one descriptor from another in the same
// process, and closing one leaves every other lock on the file alone.
struct flock FirstByte(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    return range;
}

// The mark file as a plain file; anything else there (a link, a pipe) is refused.
UniqueFd OpenPlain(int folder, const std::string& name, int flags, mode_t mode) {
    UniqueFd file(::openat(folder, name.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!file) return file;
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return UniqueFd();
    return file;
}

}  // namespace

UniqueFd OpenForWriter(int folder, const std::string& hiveFile, mode_t mode) noexcept {
    try {
        const std::string name = MarkName(hiveFile);
        UniqueFd made(::openat(folder, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (made) {
            // Readable by whoever may read the hive, whatever the umask.
            if (::fchmod(made.Get(), mode) != 0) return UniqueFd();
            return made;
        }
        if (errno != EEXIST) return UniqueFd();
        return OpenPlain(folder, name, 0, 0);
    } catch (...) {
        return UniqueFd();
    }
}

bool Held(int mark) noexcept {
    struct flock range = FirstByte(F_WRLCK);
    if (::fcntl(mark, F_OFD_GETLK, &range) != 0) return true;
    return range.l_type != F_UNLCK;
}

UniqueFd Take(int folder, const std::string& hiveFile) noexcept {
    try {
        UniqueFd mark = OpenPlain(folder, MarkName(hiveFile), 0, 0);
        if (!mark) return mark;
        struct flock range = FirstByte(F_RDLCK);
        if (::fcntl(mark.Get(), F_OFD_SETLK, &range) != 0) return UniqueFd();
        return mark;
    } catch (...) {
        return UniqueFd();
    }
}

bool SameFile(int mark, int other) noexcept {
    struct stat first {};
    struct stat second {};
    if (mark < 0 || other < 0 || ::fstat(mark, &first) != 0 || ::fstat(other, &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace platform::registry::hive_watch_mark
