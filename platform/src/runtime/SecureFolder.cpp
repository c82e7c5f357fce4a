#include "SecureFolder.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::runtime {
namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

std::error_code LastError() {
    return std::error_code(errno, std::generic_category());
}

UniqueFd OpenFolder(int parentFd, const char* name) {
    return UniqueFd(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool OwnerAccepted(uid_t owner, const FolderPolicy& policy) {
    return owner == ::geteuid() || owner == 0 || owner == policy.owner;
}

// Moves a planted folder out of the way under a name nobody else will pick.
bool MoveAside(int parentFd, const char* name) {
    char aside[256];
    std::snprintf(aside, sizeof aside, "%s.planted-%ld-%ld", name, static_cast<long>(::getpid()),
                  static_cast<long>(::time(nullptr)));
    return ::renameat(parentFd, name, parentFd, aside) == 0;
}

}  // namespace

UniqueFd OpenOrCreateFolder(int parentFd, const char* name, const FolderPolicy& policy, std::error_code& error) {
    error.clear();
    const bool root = ::geteuid() == 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool created = false;
        if (::mkdirat(parentFd, name, policy.mode & 0777) == 0) {
            created = true;
        } else if (errno != EEXIST) {
            error = LastError();
            return {};
        }
        UniqueFd folder = OpenFolder(parentFd, name);
        if (!folder) {
            // ELOOP or ENOTDIR: a link or a file stands where the folder belongs.
            error = LastError();
            return {};
        }
        struct stat info {};
        if (::fstat(folder.Get(), &info) != 0) {
            error = LastError();
            return {};
        }
        if (created) {
            // mkdir honours the umask and drops the sticky bit; the mode is set explicitly.
            if (root && policy.owner != 0 && ::fchown(folder.Get(), policy.owner, static_cast<gid_t>(-1)) != 0) {
                error = LastError();
                return {};
            }
            if (::fchmod(folder.Get(), policy.mode) != 0) {
                error = LastError();
                return {};
            }
            return folder;
        }
        if (!OwnerAccepted(info.st_uid, policy)) {
            if (root && policy.reclaimPlanted && attempt == 0 && MoveAside(parentFd, name)) continue;
            error = std::make_error_code(std::errc::permission_denied);
            return {};
        }
        const mode_t mode = info.st_mode & 07777;
        const bool grantsTooMuch = (mode & kOthersWrite & ~policy.mode) != 0;
        const bool lostSticky = (policy.mode & S_ISVTX) != 0 && (mode & S_IWOTH) != 0 && (mode & S_ISVTX) == 0;
        if (grantsTooMuch || lostSticky) {
            if (!(root || info.st_uid == ::geteuid()) || ::fchmod(folder.Get(), policy.mode) != 0) {
                error = std::make_error_code(std::errc::permission_denied);
                return {};
            }
        }
        return folder;
    }
    error = std::make_error_code(std::errc::permission_denied);
    return {};
}

}  // namespace platform::runtime
