/*
 * Tells the running process about itself: its program file, read from the /proc/self/exe link, its
 * process id and the calling thread's id.
 */
#include "platform/process/ProcessInfo.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

std::filesystem::path CurrentExecutablePath(std::error_code& error) {
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return path;
}

// A failure shows only as an empty path.
std::filesystem::path CurrentExecutablePath() {
    std::error_code ignored;
    return CurrentExecutablePath(ignored);
}

std::uint32_t CurrentProcessId() noexcept {
    return static_cast<std::uint32_t>(::getpid());
}

std::uint32_t CurrentThreadId() noexcept {
    return static_cast<std::uint32_t>(::gettid());
}

}  // namespace platform
