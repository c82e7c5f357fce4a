/*
 * Checks the system facts the platform layer reports against what Linux itself says through
 * sysconf, the affinity mask, /proc/meminfo and the program's own ELF header. Expected values are
 * read at run time, so the tests hold on machines with different processors and page sizes.
 */
#include "platform/core/ExecutableImage.h"
#include "platform/core/SystemInfo.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace platform {
namespace {

TEST(SystemInfo, PageSizeAndProcessors) {
    const SystemInfo info = GetNativeSystemInfo();
    EXPECT_EQ(info.pageSize, static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(info.allocationGranularity, info.pageSize);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(info.numberOfProcessors, static_cast<std::uint32_t>(CPU_COUNT(&allowed)));
    EXPECT_LE(info.numberOfProcessors, static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
}

// A thread confined to one hardware thread (as by taskset) counts one: pools sized by the count do not start
// workers that could never run at once.
TEST(SystemInfo, AThreadConfinedToOneProcessorCountsOne) {
    // These starting values make the assertions after the join fail if the thread returns early.
    std::uint32_t counted = 0;
    int confined = -1;
    // Affinity belongs to a thread, so confining a short-lived one leaves the test program's own
    // mask alone.
    std::thread([&] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
        // Picks a processor already allowed, since processor 0 may be outside the mask: with 4 and
        // 5 allowed, it takes 4.
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        confined = ::sched_setaffinity(0, sizeof one, &one);
        counted = GetNativeSystemInfo().numberOfProcessors;
    }).join();
    ASSERT_EQ(confined, 0);
    EXPECT_EQ(counted, 1u);
}

TEST(SystemInfo, LargePageMinimumFollowsMeminfo) {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::size_t expected = 0;
    while (meminfo >> key) {
        if (key == "Hugepagesize:") {
            std::size_t kib = 0;
            meminfo >> kib;
            // The file gives KiB, so 2048 becomes 2097152 bytes. Without such a line the expected
            // minimum stays 0.
            expected = kib * 1024;
            break;
        }
        // Skips the value and unit, so the next read starts at a key.
        meminfo.ignore(1 << 20, '\n');
    }
    EXPECT_EQ(GetLargePageMinimum(), expected);
}

TEST(SystemInfo, OnlyFastFailIsReportedAsAProcessorFeature) {
    EXPECT_TRUE(IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE));
    EXPECT_FALSE(IsProcessorFeaturePresent(10));
}

TEST(SystemInfo, ExecutableImageBaseIsTheProgramsElfHeader) {
    const void* base = ExecutableImageBase();
    ASSERT_NE(base, nullptr);
    // The literal is split because E is a hex digit and would otherwise be taken into the \x7F
    // escape.
    EXPECT_EQ(std::memcmp(base,
                          "\x7F"
                          "ELF",
                          4),
              0);
}

}  // namespace
}  // namespace platform
