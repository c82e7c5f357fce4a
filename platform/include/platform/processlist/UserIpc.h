#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Removes what a user can own outside files once its processes have ended: System V shared memory, semaphore sets
// and message queues it owns or made, and its POSIX message queues. False with `problem` set when something stayed.
bool RemoveIpcOfUser(std::uint32_t uid, std::string& problem);

}  // namespace platform
