#pragma once

#include <filesystem>

// The folder a trace session writes into is shared by programs of several users; only a real folder that the
// calling process's own user owns is trusted with log files.
namespace platform::trace {

// 0 when the path is a folder (not a symbolic link) owned by the effective uid; ELOOP for a link, EPERM for a
// folder of another owner, ENOTDIR for something else, or the errno of examining it (ENOENT ...).
int CheckOwnLogFolder(const std::filesystem::path& folder) noexcept;

}  // namespace platform::trace
