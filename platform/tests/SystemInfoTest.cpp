#include "platform/core/ExecutableImage.h"
#include "platform/core/SystemInfo.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace platform {
namespace {

TEST(SystemInfo, PageSizeAndProcessors) {
    const SystemInfo info = GetNativeSystemInfo();
    EXPECT_EQ(info.pageSize, static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(info.allocationGranularity, info.pageSize);
    EXPECT_EQ(info.numberOfProcessors, static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST(SystemInfo, LargePageMinimumFollowsMeminfo) {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::size_t expected = 0;
    while (meminfo >> key) {
        if (key == "Hugepagesize:") {
            std::size_t kib = 0;
            meminfo >> kib;
            expected = kib * 1024;
            break;
        }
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
    EXPECT_EQ(std::memcmp(base,
                          "\x7F"
                          "ELF",
                          4),
              0);
}

}  // namespace
}  // namespace platform
