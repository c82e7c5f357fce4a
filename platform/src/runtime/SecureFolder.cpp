#include "SecureFolder.h"

#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/PlantedEntry.h"

#include <cerrno>
#include <cstdio>
#include <string>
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

// Sets the policy's mode on a folder the caller may change; false when it may not.
bool Narrow(int folderFd, const struct stat& info, const FolderPolicy& policy) {
    return (::geteuid() == 0 || info.st_uid == ::geteuid()) && ::fchmod(folderFd, policy.mode) == 0;
}

constexpr int kReplaceAttempts = 4;

// A folder whose policy lets others write it (the sessions folder) is one that the walk may end in.
CheckedFolderOptions WalkOptions(const FolderPolicy& policy) {
    CheckedFolderOptions options{true, policy.mode, policy.owner == 0 ? kNoOwner : policy.owner};
    options.sharedLast = (policy.mode & kOthersWrite) != 0;
    return options;
}

// What lies at `name` is no folder the walk may enter: a link, a file, a FIFO, a socket or a device.
bool IsNonFolder(int parentFd, const char* name) {
    struct stat info {};
    return ::fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode);
}

// Puts a fresh folder of the policy where something was planted, and the planted entry, as it is (a link stays a
// link), under a name nobody can foresee. The fresh folder is made under such a name first and swapped in with
// one exchange, so no user who can write the parent can put something back in between; where the file system
// cannot exchange, the planted entry is moved aside and the fresh folder renamed without replacing anything.
bool ReplacePlanted(int parentFd, const char* name, const FolderPolicy& policy, std::error_code& error) {
    int code = 0;
    const std::string fresh = PlantedAsideName(name, code);
    if (fresh.empty()) {
        error = std::error_code(code, std::generic_category());
        return false;
    }
    const CheckedFolderOptions options = WalkOptions(policy);
    bool made = false;
    if (!OpenCheckedSubfolder(parentFd, fresh, options, made, error)) return false;
    if (!made) {
        error = PermissionDenied();
        return false;
    }
    for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
        if (::renameat2(parentFd, fresh.c_str(), parentFd, name, RENAME_EXCHANGE) == 0) return true;
        code = errno;
        if (code == EINVAL) {
            if (MoveEntryAside(parentFd, name, code)) code = ENOENT;
        }
        if (code != ENOENT) break;
        // Nothing at the name now: take it, unless something was put back meanwhile.
        if (::renameat2(parentFd, fresh.c_str(), parentFd, name, RENAME_NOREPLACE) == 0) return true;
        code = errno;
        if (code != EEXIST) break;
    }
    ::unlinkat(parentFd, fresh.c_str(), AT_REMOVEDIR);
    error = std::error_code(code, std::generic_category());
    return false;
}

}  // namespace

UniqueFd OpenOrCreateFolder(int parentFd, const char* name, const FolderPolicy& policy, std::error_code& error) {
    error.clear();
    const CheckedFolderOptions options = WalkOptions(policy);
    bool replaced = false;
    // At most: one replacement of something planted and one narrowing, each followed by a fresh check.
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
        const bool mayReplace = ::geteuid() == 0 && policy.reclaimPlanted && !replaced;
        // A link, a file, a FIFO or anything else than a folder where ours belongs: planted, as a folder of a
        // foreign owner is, and replaced the same way, so that nobody who may write the parent stops root with it.
        if (error.value() == ELOOP || error.value() == ENOTDIR) {
            if (!mayReplace || !IsNonFolder(parentFd, name)) return {};
            if (!ReplacePlanted(parentFd, name, policy, error)) return {};
            replaced = true;
            continue;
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
            if (mayReplace && ReplacePlanted(parentFd, name, policy, error)) {
                replaced = true;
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
