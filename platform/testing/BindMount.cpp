/*
 * Mounts in the constructor and keeps the target path only on success, so a non-empty path is what
 * tells the destructor to detach.
 */
#include "platform/testing/BindMount.h"

#include <cerrno>
#include <sys/mount.h>

namespace platform::testing {

BindMount::BindMount(const std::filesystem::path& source, const std::filesystem::path& at) {
    if (::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0) {
        at_ = at;
    } else {
        error_ = errno;
    }
}

BindMount::~BindMount() {
    if (Mounted()) ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace platform::testing
