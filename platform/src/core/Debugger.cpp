/*
 * Detects a tracer through the process's status file in /proc, and raises a breakpoint signal on
 * request. If the file cannot be read, the answer is no debugger.
 */
#include "platform/core/Debugger.h"

#include "platform/core/UniqueFd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

bool IsDebuggerPresent() noexcept {
    UniqueFd file(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!file) return false;
    // The status file is a few KiB; TracerPid comes early, so one bounded read suffices.
    char text[4096];
    std::size_t used = 0;
    while (used < sizeof(text) - 1) {
        const ssize_t got = ::read(file.Get(), text + used, sizeof(text) - 1 - used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += static_cast<std::size_t>(got);
    }
    text[used] = '\0';
    // The leading newline matches the key only at the start of a line.
    static constexpr char kKey[] = "\nTracerPid:";
    const char* line = std::strstr(text, kKey);
    if (line == nullptr) return false;
    const char* p = line + sizeof(kKey) - 1;
    while (*p == ' ' || *p == '\t') ++p;
    // A pid has no leading zero, so "0" means untraced and "412" means traced.
    return *p >= '1' && *p <= '9';
}

// Without a debugger or a handler, SIGTRAP ends the process.
void DebugBreak() noexcept { ::raise(SIGTRAP); }

}  // namespace platform
