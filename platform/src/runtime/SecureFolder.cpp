#include "SecureFolder.h"

#include "platform/filesystem/CheckedFolder.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::runtime {
namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr uid_t kNoOwner = static_cast<uid_t>(-1);

std::error_code PermissionDenied() {
    return std::make_error_code(std::errc::permission_denied);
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

// Sets the policy's mode on a folder the caller may change; false when it may not.
bool Narrow(int folderFd, const struct stat& info, const FolderPolicy& policy) {
    return (::geteuid() == 0 || info.st_uid == ::geteuid()) && ::fchmod(folderFd, policy.mode) == 0;
}

}  // namespace

UniqueFd OpenOrCreateFolder(int parentFd, const char* name, const FolderPolicy& policy, std::error_code& error) {
    error.clear();
    const CheckedFolderOptions options{true, policy.mode, policy.owner == 0 ? kNoOwner : policy.owner};
    bool movedAside = false;
    // At most: one move aside and one narrowing, each followed by a fresh check.
    for (int attempt = 0; attempt < 3; ++attempt) {
        UniqueFd folder = OpenCheckedSubfolder(parentFd, name, options, error);
        if (folder) {
            struct stat info {};
            if (::fstat(folder.Get(), &info) != 0) {
                error = std::error_code(errno, std::generic_category());
                return {};
            }
            // Trusted, but a sticky folder may still grant more than the policy does.
            if ((info.st_mode & kOthersWrite & ~policy.mode) != 0 && !Narrow(folder.Get(), info, policy)) {
                error = PermissionDenied();
                return {};
            }
            return folder;
        }
        if (error.value() != EPERM) return {};

        // Refused for its owner or its mode: look at what is there, without following a link.
        const UniqueFd there(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!there || ::fstat(there.Get(), &info) != 0) {
            error = PermissionDenied();
            return {};
        }
        if (!OwnerAccepted(info.st_uid, policy)) {
            if (::geteuid() == 0 && policy.reclaimPlanted && !movedAside && MoveAside(parentFd, name)) {
                movedAside = true;
                continue;
            }
            error = PermissionDenied();
            return {};
        }
        if (!Narrow(there.Get(), info, policy)) {
            error = PermissionDenied();
            return {};
        }
    }
    error = PermissionDenied();
    return {};
}

}  // namespace platform::runtime
