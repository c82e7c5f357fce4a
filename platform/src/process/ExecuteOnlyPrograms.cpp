#include "ExecuteOnlyPrograms.h"

#include "platform/core/UniqueFd.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/DetachedTmpfs.h"
#include "platform/filesystem/FileSystem.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr mode_t kExecuteOnly = 0711;
// Where the copies' tmpfs is attached while its files are bound out of it (older kernels clone no file of a mount
// that is not attached); taken off again at once, so nothing of it stays in view.
constexpr const char* kStagingPlace = "/tmp";

struct Program {
    std::filesystem::path path;
    UniqueFd file;    // open for reading, checked
    UniqueFd target;  // the path's file, where the copy goes
    off_t size = 0;
};

// The program, opened without following a link on the way; invalid with errno when it is not one root alone may
// change, or absent (ENOENT).
bool OpenProgram(const std::filesystem::path& path, Program& program) {
    std::string name;
    std::error_code error;
    const UniqueFd folder = OpenCheckedParentFolder(path, name, error);
    if (!folder) {
        errno = error.value();
        return false;
    }
    program.file.Reset(::openat(folder.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!program.file || ::fstat(program.file.Get(), &status) != 0) return false;
    if (!S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return false;
    }
    program.target.Reset(::openat(folder.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!program.target) return false;
    struct stat target {};
    if (::fstat(program.target.Get(), &target) != 0 || target.st_dev != status.st_dev ||
        target.st_ino != status.st_ino) {
        errno = ESTALE;
        return false;
    }
    program.path = path;
    program.size = status.st_size;
    return true;
}

bool CopyExecuteOnly(const Program& program, int tmpfs, const std::string& name) {
    const UniqueFd copy(::openat(tmpfs, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    int error = 0;
    if (!copy || !CopyFileRange(program.file.Get(), 0, copy.Get(), static_cast<std::uint64_t>(program.size), error)) {
        if (error != 0) errno = error;
        return false;
    }
    return ::fchmod(copy.Get(), kExecuteOnly) == 0;
}

}  // namespace

bool BindExecuteOnlyCopies(const std::vector<std::filesystem::path>& programs,
                           std::vector<std::filesystem::path>& absent, std::string& what) {
    std::vector<Program> found;
    std::uint64_t total = 0;
    for (const std::filesystem::path& path : programs) {
        Program program;
        if (!OpenProgram(path, program)) {
            if (errno == ENOENT) {
                absent.push_back(path);
                continue;
            }
            what = "the program " + path.string() + " is not one only root may change";
            return false;
        }
        total += static_cast<std::uint64_t>(program.size) + 4096;
        found.push_back(std::move(program));
    }
    if (found.empty()) return true;

    what = "the execute-only copies of its programs could not be made";
    std::error_code error;
    const std::string size = std::to_string(total + 65536);
    const UniqueFd tmpfs = MakeDetachedTmpfs({"0700", size.c_str()}, error);
    if (!tmpfs) {
        errno = error.value();
        return false;
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (!CopyExecuteOnly(found[i], tmpfs.Get(), std::to_string(i))) return false;
    }
    mount_attr readOnly{};
    readOnly.attr_set = MOUNT_ATTR_RDONLY;
    if (::mount_setattr(tmpfs.Get(), "", AT_EMPTY_PATH, &readOnly, sizeof readOnly) != 0 ||
        ::move_mount(tmpfs.Get(), "", AT_FDCWD, kStagingPlace, MOVE_MOUNT_F_EMPTY_PATH) != 0) {
        return false;
    }
    bool bound = true;
    for (std::size_t i = 0; i < found.size() && bound; ++i) {
        const UniqueFd copy(::open_tree(tmpfs.Get(), std::to_string(i).c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
        bound = copy && ::move_mount(copy.Get(), "", found[i].target.Get(), "",
                                     MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0;
        if (!bound) what = "the execute-only copy of " + found[i].path.string() + " could not be bound";
    }
    const int boundError = errno;
    if (::umount2(kStagingPlace, MNT_DETACH) != 0) {
        what = "the staging place of the execute-only copies could not be cleared";
        return false;
    }
    errno = boundError;
    return bound;
}

}  // namespace platform
