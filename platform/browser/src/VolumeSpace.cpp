/*
 * Reports a volume's free space as free blocks times the fragment size; on failure freeBytes keeps
 * its value.
 */
#include "platform/browser/VolumeSpace.h"

#include <sys/statvfs.h>

namespace platform {

bool GetVolumeFreeBytes(const std::filesystem::path& path, std::uint64_t& freeBytes) noexcept {
    struct statvfs volume {};
    if (::statvfs(path.c_str(), &volume) != 0) return false;
    freeBytes = static_cast<std::uint64_t>(volume.f_bfree) * volume.f_frsize;
    return true;
}

}  // namespace platform
