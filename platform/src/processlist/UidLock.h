#pragma once

#include "platform/core/UniqueFd.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// The lock of a transient uid: the file "<uid>.lock" in <root>/run/qdx/uids (root's alone), held with an exclusive
// lock by the run that uses the uid for as long as it does. Taking a uid for a run and sweeping what an ended run
// left both go through here, so they always agree on which file and which lock.
namespace platform {

// <root>/run/qdx/uids.
std::filesystem::path UidLockFolderPath();

// The lock folder, checked to be root's alone; made (0700) when `createMissing`. Invalid descriptor and `error` on
// failure (no_such_file_or_directory when it is missing and not to be made).
UniqueFd OpenUidLockFolder(bool createMissing, std::error_code& error);

// The name of the uid's lock file.
std::string UidLockName(std::uint32_t uid);

// The transient uid whose lock file is named `name`, exactly as UidLockName names it; false for any other name.
bool UidOfLockName(std::string_view name, std::uint32_t& uid);

enum class UidLockFile {
    CreateMissing,  // a run taking the uid
    MustExist,      // the sweep of a run that ended without its clean-up
};

// The uid's lock, taken: root's own regular file in the folder `locksFd`, the one still at the name once locked (the
// sweep may remove the file between another's open and lock). Invalid when another holds it or it cannot be had.
UniqueFd TakeUidLock(int locksFd, std::uint32_t uid, UidLockFile file);

// Removes the uid's lock file from the folder `locksFd` while `heldFd` (TakeUidLock's) still holds its lock, and only
// when the name still names that file: no other run holds the file that goes. False with `error` when it stays.
bool RemoveUidLock(int locksFd, std::uint32_t uid, int heldFd, std::error_code& error);

}  // namespace platform
