#include "platform/trace/TraceLogFolder.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::trace {

int CheckOwnLogFolder(const std::filesystem::path& folder) noexcept {
    std::string text = folder.native();
    // A trailing slash would make the kernel follow a link in the last component.
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text.empty()) return ENOENT;
    struct stat status {};
    if (::lstat(text.c_str(), &status) != 0) return errno;
    if (S_ISLNK(status.st_mode)) return ELOOP;
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    if (status.st_uid != ::geteuid()) return EPERM;
    return 0;
}

}  // namespace platform::trace
