#pragma once

#include "platform/core/UniqueFd.h"

#include <sys/types.h>

#include <string>

namespace platform::registry {

// The mark a process holds while it waits for changes of a hive: a shared lock on a file beside the hive file.
// Writers set the hive file's time after a commit (what wakes the waiting processes) only while a mark is held:
// a time stamp dirties the file's inode, which costs a commit more than the check does.
namespace hive_watch_mark {

// The writer's handle on the mark file in the hive folder, made when missing; invalid when it cannot be had (the
// writer then stamps after every commit).
UniqueFd OpenForWriter(int folder, const std::string& hiveFile, mode_t mode) noexcept;
// Whether a waiting process holds the mark; true when it cannot be told.
bool Held(int mark) noexcept;
// Opens the mark file and holds the mark until the descriptor is closed; invalid when the file is missing (its
// making is a change of the folder the waiting process watches) or cannot be locked.
UniqueFd Take(int folder, const std::string& hiveFile) noexcept;

}  // namespace hive_watch_mark
}  // namespace platform::registry
