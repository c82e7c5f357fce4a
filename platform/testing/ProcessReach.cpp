/*
 * Tries a way into another process for real and reports whether the kernel let it through. The two
 * ways by /proc share one path buffer on the stack, which keeps CanReach free of allocation.
 */
#include "platform/testing/ProcessReach.h"

#include "platform/core/UniqueFd.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform::testing {

const char* NameOf(ProcessWay way) noexcept {
    switch (way) {
        case ProcessWay::Ptrace: return "ptrace it";
        case ProcessWay::Environment: return "read its environment";
        case ProcessWay::Root: return "open its root";
    }
    return "?";
}

bool CanReach(std::uint32_t pid, ProcessWay way) noexcept {
    const pid_t target = static_cast<pid_t>(pid);
    if (way == ProcessWay::Ptrace) {
        if (::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) != 0) return false;
        ::ptrace(PTRACE_DETACH, target, nullptr, nullptr);
        return true;
    }
    char path[64];
    // The longer path takes at most 25 characters, with eleven for the number, so 64 bytes hold
    // it.
    std::snprintf(path, sizeof path, way == ProcessWay::Environment ? "/proc/%d/environ" : "/proc/%d/root/",
                  static_cast<int>(target));
    if (way == ProcessWay::Root) return UniqueFd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)).IsValid();
    const UniqueFd environment(::open(path, O_RDONLY | O_CLOEXEC));
    char byte = 0;
    // Opening is not enough: one byte must arrive, so a target whose environment is empty counts
    // as not reached.
    return environment && ::read(environment.Get(), &byte, 1) == 1;
}

}  // namespace platform::testing
