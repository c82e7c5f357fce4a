#pragma once

#include <cstdint>
#include <string>

// Folders only their owner may enter, made so that nothing already at the name is ever used.
namespace platform {

enum class PrivateFolderResult {
    Created,  // a new folder, mode 0700, owned by the given user and group
    Taken,    // something (folder, file or link) is already at the name; nothing was touched
    Failed,   // see `error`
};

// Creates the folder `name` (a single component) in the open folder `parentFd`, then opens it without following
// links, checks that it is the folder just made and hands it to uid/gid with mode 0700. A folder that could be
// created but not handed over is removed again.
PrivateFolderResult CreatePrivateFolderAt(int parentFd, const std::string& name, std::uint32_t uid,
                                          std::uint32_t gid, int& error) noexcept;

}  // namespace platform
