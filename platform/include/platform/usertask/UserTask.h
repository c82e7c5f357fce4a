#pragma once

#include "platform/process/Process.h"

#include <functional>
#include <system_error>

// Work that root does on a user's behalf inside the user's own files runs as that user, so nothing planted there
// can make root read, move or write a file the user could not.
namespace platform {

// The owner of an open file as credentials: uid, primary group and supplementary groups from the user database;
// an owner without an entry gets the file's group and no supplementary groups.
ProcessCredentials OwnerCredentials(int fd, std::error_code& error);

// Runs `task` in a forked child that switched to `who` (groups, then gid, then uid, each checked; a failed switch
// ends the child with 126 before the task runs) and returns the task's result (0-255); -1 with `error` when the
// child could not be made or waited for, or ended by a signal. The task may use only what it was given: the child
// is a copy of this process with one thread.
int RunTaskAsUser(const ProcessCredentials& who, const std::function<int()>& task, std::error_code& error);

}  // namespace platform
