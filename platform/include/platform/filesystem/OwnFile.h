#pragma once

#include "platform/core/UniqueFd.h"

#include <string>
#include <sys/types.h>

// Files a process makes and writes by name in a folder it checked: never through a link, never waiting on a FIFO
// or a device put at the name, never writing into a file another user made.
namespace platform {

// A new file at `name`, made now by this process (openat with `flags` | O_CREAT | O_EXCL | O_NOFOLLOW |
// O_NONBLOCK, `mode`): the process's own regular file with one link at the name is removed first, anything else
// (another user's file, a FIFO, a device, a link, a folder) moved aside as it is (MoveEntryAside). Invalid, with an
// errno value in `error`, when the name cannot be had.
UniqueFd CreateOwnFileAt(int folderFd, const std::string& name, int flags, mode_t mode, int& error) noexcept;

// A file reopened by design (appended to, or rewritten by the caller): opened with `flags` | O_CREAT |
// O_NOFOLLOW | O_NONBLOCK (never O_TRUNC: the caller truncates what it keeps) and kept only when it is a regular
// file of the process's effective user with one link. ELOOP for a link, EINVAL for what is no regular file, EPERM
// for another user's file or one with more links. Blocking I/O again once kept.
UniqueFd OpenOwnFileAt(int folderFd, const std::string& name, int flags, mode_t mode, int& error) noexcept;

}  // namespace platform
