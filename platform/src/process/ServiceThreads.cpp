#include "ServiceThreads.h"

#include "platform/process/ExitCode.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace platform {
namespace {

constexpr std::size_t kMaxServices = 8;

// Constant-initialised: services may record their end from any static initialiser or thread.
std::mutex g_lock;
std::array<detail::ServiceThreadEnd, kMaxServices> g_ends{};
std::size_t g_count = 0;

}  // namespace

namespace detail {

void OnServiceThreadsEnd(ServiceThreadEnd end) noexcept {
    std::scoped_lock guard(g_lock);
    for (std::size_t i = 0; i < g_count; ++i) {
        if (g_ends[i] == end) return;
    }
    if (g_count < g_ends.size()) g_ends[g_count++] = end;
}

}  // namespace detail

void EndServiceThreads() noexcept {
    // Called without the lock: an end may make its service record itself (a first use).
    std::array<detail::ServiceThreadEnd, kMaxServices> ends{};
    std::size_t count = 0;
    {
        std::scoped_lock guard(g_lock);
        ends = g_ends;
        count = g_count;
    }
    while (count > 0) ends[--count]();
}

}  // namespace platform
