#pragma once

#include "platform/core/UniqueFd.h"

#include <string>
#include <sys/types.h>

// A folder made new for one job, never one that was already there.
namespace platform {

enum class FreshFolderResult {
    Created,  // made now by this process, owned by its effective user, with exactly the asked mode
    Taken,    // something (folder, file or link) is already at the name; nothing was touched
    Failed,   // see `error`
};

// Makes the folder `name` (a single component) in the open folder `parentFd` and opens it without following
// links. `folder` is valid only for Created.
FreshFolderResult CreateFreshFolderAt(int parentFd, const std::string& name, mode_t mode, UniqueFd& folder,
                                      int& error) noexcept;

}  // namespace platform
