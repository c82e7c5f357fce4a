/*
 * Builds a tmpfs mount that is attached to no path and hands its descriptor to the caller.
 */
#include "platform/filesystem/DetachedTmpfs.h"

#include <cerrno>
#include <sys/mount.h>

namespace platform {

UniqueFd MakeDetachedTmpfs(const DetachedTmpfsOptions& options, std::error_code& error) {
    const UniqueFd context(::fsopen("tmpfs", FSOPEN_CLOEXEC));
    UniqueFd mount;
    // Options must be set before the create command. The chain stops at the first failure, so
    // errno below belongs to that call.
    if (context && ::fsconfig(context.Get(), FSCONFIG_SET_STRING, "mode", options.mode, 0) == 0 &&
        ::fsconfig(context.Get(), FSCONFIG_SET_STRING, "size", options.size, 0) == 0 &&
        ::fsconfig(context.Get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
        mount.Reset(::fsmount(context.Get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV));
    }
    error = mount ? std::error_code() : std::error_code(errno, std::generic_category());
    return mount;
}

}  // namespace platform
