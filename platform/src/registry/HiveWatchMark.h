#pragma once

#include "platform/core/UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <string>

namespace platform::registry {

// The mark a process holds while it waits for changes of a hive: a shared lock on a file beside the hive file.
// Writers set the hive file's time after a commit (what wakes the waiting processes) only while a mark is held:
// a time stamp dirties the file's inode, which costs a commit more than the check does.
namespace hive_watch_mark {

// How long a writer trusts an answer that nobody holds the mark: the check is a syscall, which would be a good
// part of a small commit. A commit in that time is not stamped, so a process that takes the mark reads the hive's
// journal again once this long after taking it: whatever went unstamped was committed by then.
inline constexpr std::chrono::milliseconds kUnheldTrusted{50};

// The writer's handle on the mark file in the hive folder, made when missing; invalid when it cannot be had (the
// writer then stamps after every commit).
UniqueFd OpenForWriter(int folder, const std::string& hiveFile, mode_t mode) noexcept;
// Whether a waiting process holds the mark; true when it cannot be told.
bool Held(int mark) noexcept;
// Opens the mark file and holds the mark until the descriptor is closed; invalid when the file is missing (its
// making is a change of the folder the waiting process watches) or cannot be locked.
UniqueFd Take(int folder, const std::string& hiveFile) noexcept;
// Whether two held marks are on the same mark file (false when either is invalid): a mark on a file made since
// is a new mark to the writers that opened that file.
bool SameFile(int mark, int other) noexcept;

}  // namespace hive_watch_mark
}  // namespace platform::registry
