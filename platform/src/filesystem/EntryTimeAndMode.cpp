/*
 * Turns packed DOS dates into Unix time, and puts a time and mode on an existing regular file
 * through one descriptor.
 */
#include "platform/filesystem/EntryTimeAndMode.h"

#include "platform/core/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool DosDateTimeToUnix(std::uint16_t dosDate, std::uint16_t dosTime, bool isUtc, std::time_t& result) noexcept {
    std::tm parts{};
    // The date 0x5821 gives year 44 + 80 = 124, which tm counts from 1900, so 2024, then month 1
    // and day 1.
    parts.tm_year = ((dosDate >> 9) & 0x7F) + 80;
    parts.tm_mon = ((dosDate >> 5) & 0x0F) - 1;
    parts.tm_mday = dosDate & 0x1F;
    parts.tm_hour = (dosTime >> 11) & 0x1F;
    parts.tm_min = (dosTime >> 5) & 0x3F;
    // Seconds are stored halved, so 30 and 31 become 60 and 62 and are refused below.
    parts.tm_sec = (dosTime & 0x1F) * 2;
    if (parts.tm_mon < 0 || parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_hour > 23 || parts.tm_min > 59 ||
        parts.tm_sec > 59) {
        return false;
    }
    // Lets mktime work out whether summer time applied.
    parts.tm_isdst = -1;
    result = isUtc ? ::timegm(&parts) : ::mktime(&parts);
    return result != static_cast<std::time_t>(-1);
}

bool SetFileTimeAndModeAt(int folderFd, const std::string& name, std::time_t lastWrite, mode_t mode,
                          int& error) noexcept {
    error = 0;
    UniqueFd fd(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.IsValid()) {
        error = errno;
        return false;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = EINVAL;
        return false;
    }
    // The access time is left as it is; set-id and sticky bits are masked off below.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {lastWrite, 0}};
    if (::futimens(fd.Get(), times) != 0 || ::fchmod(fd.Get(), mode & 0777) != 0) {
        error = errno;
        return false;
    }
    return true;
}

}  // namespace platform
