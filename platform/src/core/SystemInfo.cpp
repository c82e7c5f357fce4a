#include "platform/core/SystemInfo.h"

#include "platform/core/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace platform {
namespace {

// The hardware threads the calling thread may run on: a pool sized by them gets no more workers than can run at
// once when the process is confined to a few (taskset, a container's cpuset). All online ones where the set does
// not fit the mask (over 1024 of them).
std::uint32_t UsableProcessors() noexcept {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<std::uint32_t>(count);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::uint32_t>(online) : 1u;
}

}  // namespace

SystemInfo GetNativeSystemInfo() noexcept {
    SystemInfo info;
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    info.pageSize = pageSize > 0 ? static_cast<std::uint32_t>(pageSize) : 4096u;
    info.allocationGranularity = info.pageSize;
    info.numberOfProcessors = UsableProcessors();
    return info;
}

std::size_t GetLargePageMinimum() noexcept {
    UniqueFd file(::open("/proc/meminfo", O_RDONLY | O_CLOEXEC));
    if (!file) return 0;
    char text[8192];
    std::size_t used = 0;
    while (used < sizeof(text) - 1) {
        const ssize_t got = ::read(file.Get(), text + used, sizeof(text) - 1 - used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += static_cast<std::size_t>(got);
    }
    text[used] = '\0';
    const char* line = std::strstr(text, "Hugepagesize:");
    if (line == nullptr) return 0;
    const char* p = line + std::strlen("Hugepagesize:");
    while (*p == ' ' || *p == '\t') ++p;
    std::size_t kib = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (kib > (static_cast<std::size_t>(-1) / 10240u)) return 0;  // nonsense value: no large pages
        kib = kib * 10 + static_cast<std::size_t>(*p - '0');
    }
    return kib * 1024u;
}

bool IsProcessorFeaturePresent(std::uint32_t feature) noexcept { return feature == PF_FASTFAIL_AVAILABLE; }

}  // namespace platform
