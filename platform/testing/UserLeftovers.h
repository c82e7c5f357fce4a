#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// What tests look for after a user's run: whatever of the user the machine still keeps.
namespace platform::testing {

// The paths below `folder` that `id` owns as user or as group, as find(1) lists them, one a line; empty when none.
// `oneFileSystem`: only on the folder's own file system (-xdev); else on every one mounted below it.
std::string FilesOwnedBy(const std::filesystem::path& folder, std::uint32_t id, bool oneFileSystem);

// System V objects made by a user, by their ids (-1: none of that kind), and a POSIX message queue by name (empty:
// none).
struct IpcObjects {
    int sharedMemory = -1;
    int semaphores = -1;
    int messageQueue = -1;
    std::string posixQueue;
};
// Those that still exist, in words.
std::vector<std::string> IpcObjectsLeft(const IpcObjects& objects);

// Whether the kernel still counts keys of `uid` (/proc/key-users names it).
bool KernelKeepsKeysOf(std::uint32_t uid);

// How many processes run with `uid` as their real uid; ended ones (zombies, which only wait to be collected) are not
// counted. -1 when /proc cannot be listed.
int LiveProcessesOf(std::uint32_t uid);

}  // namespace platform::testing
