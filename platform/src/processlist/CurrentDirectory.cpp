/*
 * Changes the working directory of the whole process, which relative paths in its other threads
 * also start from.
 */
#include "platform/processlist/CurrentDirectory.h"

#include <cerrno>

#include <unistd.h>

namespace platform {

bool SetCurrentDirectory(const std::filesystem::path& folder, std::error_code& error) {
    if (::chdir(folder.c_str()) != 0) {
        error = std::error_code(errno, std::system_category());
        return false;
    }
    error.clear();
    return true;
}

}  // namespace platform
