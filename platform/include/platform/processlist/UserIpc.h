#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Removes what a user can own outside files once its processes have ended: System V shared memory, semaphore sets
// and message queues it owns or made, and its POSIX message queues. False with `problem` set when something stayed.
// `removed`, when given, gets what was removed, each in a few words ("System V semaphore set 3").
bool RemoveIpcOfUser(std::uint32_t uid, std::string& problem, std::vector<std::string>* removed = nullptr);

}  // namespace platform
