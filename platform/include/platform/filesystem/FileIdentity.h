#pragma once

#include <cstdint>

// What identifies a file's current contents on this machine: the device and inode name the file whatever path
// reached it, and the status-change time moves on every write, rename, link or permission change, so it serves as
// the file's change sequence number. Errors are errno values; nothing throws.
namespace platform {

struct FileIdentity {
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    std::int64_t ChangeTimeNs = 0;  // status-change time, nanoseconds since 1970 UTC
    std::uint32_t Owner = 0;
    std::uint32_t Mode = 0;  // type and permission bits
};

// The identity of an open descriptor (a descriptor opened for attributes only will do).
bool QueryFileIdentity(int fd, FileIdentity& identity, int& error) noexcept;

}  // namespace platform
