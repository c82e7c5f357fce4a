#pragma once

#include "platform/UniqueFd.h"

#include <sys/types.h>
#include <system_error>

namespace platform::runtime {

struct FolderPolicy {
    mode_t mode = 0755;           // the mode a new folder gets, and the most a folder may grant others to write
    uid_t owner = 0;              // besides the caller and root, the one other owner accepted (and given new folders)
    bool reclaimPlanted = false;  // root moves a folder of a foreign owner aside and makes a fresh one
};

// Opens the folder `name` below `parentFd` (never through a link), creating it by the policy when missing, and
// checks its owner and mode. Invalid descriptor and `error` set on failure.
UniqueFd OpenOrCreateFolder(int parentFd, const char* name, const FolderPolicy& policy, std::error_code& error);

}  // namespace platform::runtime
