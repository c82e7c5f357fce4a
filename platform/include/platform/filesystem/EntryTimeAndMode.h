#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>

// The last-write time and permission bits of a regular file of an open folder.
namespace platform {

// An MS-DOS date and time (two-second steps), read as local time or as UTC. False for a date or time out of range.
bool DosDateTimeToUnix(std::uint16_t dosDate, std::uint16_t dosTime, bool isUtc, std::time_t& result) noexcept;

// Sets the file's last-write time (the access time stays) and its permission bits. A link or anything but a
// regular file is refused (ELOOP, EINVAL).
bool SetFileTimeAndModeAt(int folderFd, const std::string& name, std::time_t lastWrite, mode_t mode,
                          int& error) noexcept;

}  // namespace platform
