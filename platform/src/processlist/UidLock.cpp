#include "UidLock.h"

#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/processlist/AccountIds.h"
#include "platform/runtime/RuntimeFolder.h"
#include "platform/text/AsciiText.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr const char* kUidLocksFolder = "uids";
constexpr std::string_view kLockSuffix = ".lock";

}  // namespace

std::filesystem::path UidLockFolderPath() { return MachinePath(MachinePlace::Runtime) / kUidLocksFolder; }

UniqueFd OpenUidLockFolder(bool createMissing, std::error_code& error) {
    const UniqueFd runtime = OpenMachineRuntimeFolder(error);
    if (!runtime) return {};
    CheckedFolderOptions options;
    options.createMissing = createMissing;
    options.mode = 0700;
    return OpenCheckedSubfolder(runtime.Get(), kUidLocksFolder, options, error);
}

std::string UidLockName(std::uint32_t uid) { return std::to_string(uid) + std::string(kLockSuffix); }

bool UidOfLockName(std::string_view name, std::uint32_t& uid) {
    return name.size() > kLockSuffix.size() && name.ends_with(kLockSuffix) &&
           ParseAsciiNumber(name.substr(0, name.size() - kLockSuffix.size()), uid) && uid >= kTransientUidFirst &&
           uid <= kTransientUidLast && name == UidLockName(uid);
}

UniqueFd TakeUidLock(int locksFd, std::uint32_t uid, UidLockFile file) {
    const std::string name = UidLockName(uid);
    const int create = file == UidLockFile::CreateMissing ? O_CREAT : 0;
    UniqueFd lock(::openat(locksFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | create, 0600));
    struct stat held {};
    if (!lock || ::fstat(lock.Get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != 0 ||
        ::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        return {};
    }
    struct stat named {};
    if (::fstatat(locksFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
        return {};
    }
    return lock;
}

bool RemoveUidLock(int locksFd, std::uint32_t uid, int heldFd, std::error_code& error) {
    const std::string name = UidLockName(uid);
    struct stat held {};
    struct stat named {};
    if (::fstat(heldFd, &held) != 0 || ::fstatat(locksFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        error = {errno, std::generic_category()};
        return false;
    }
    if (named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
        error = std::make_error_code(std::errc::file_exists);  // another file took the name: not ours to remove
        return false;
    }
    if (::unlinkat(locksFd, name.c_str(), 0) != 0) {
        error = {errno, std::generic_category()};
        return false;
    }
    return true;
}

}  // namespace platform
