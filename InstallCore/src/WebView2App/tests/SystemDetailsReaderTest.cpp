/*
 * Checks that the reader takes processor speed and memory from the folder it is given, reports
 * free disk space for a second folder, and returns false without touching the output when a source
 * is missing.
 */
#include "InstallCore/src/WebView2App/SystemDetailsReader.h"

#include <gtest/gtest.h>

namespace system_details_reader_test {
namespace {

using InstallCore::SystemDetailsReader;

TEST(SystemDetailsReaderTest, ProcessorAndMemoryComeFromProc) {
    SystemDetailsReader reader;
    reader.SetSourcesForTesting(QDX_TEST_PROC_DIR, ::testing::TempDir());
    std::uint32_t mhz = 0;
    std::uint32_t memory = 0;
    std::uint32_t disk = 0;
    ASSERT_TRUE(reader.GetCpuSpeedMhz(mhz));
    EXPECT_EQ(mhz, 2893u);
    ASSERT_TRUE(reader.GetPhysicalMemory(memory));
    // The shift divides by 1024 and drops the remainder, so 16338412 gives 15955; a reader that
    // rounded up would fail here.
    EXPECT_EQ(memory, 16338412u >> 10);
    EXPECT_TRUE(reader.GetDiskFreeSpace(disk));
}

TEST(SystemDetailsReaderTest, MissingSourcesFailAndLeaveTheValues) {
    SystemDetailsReader reader;
    reader.SetSourcesForTesting("/nonexistent/proc", "/nonexistent/folder");
    // Three different non-zero values show whether a failed call clears or overwrites its output.
    std::uint32_t mhz = 7;
    std::uint32_t memory = 8;
    std::uint32_t disk = 9;
    EXPECT_FALSE(reader.GetCpuSpeedMhz(mhz));
    EXPECT_FALSE(reader.GetPhysicalMemory(memory));
    EXPECT_FALSE(reader.GetDiskFreeSpace(disk));
    EXPECT_EQ(mhz, 7u);
    EXPECT_EQ(memory, 8u);
    EXPECT_EQ(disk, 9u);
}

TEST(SystemDetailsReaderTest, TheRealMachineAnswers) {
    SystemDetailsReader reader;
    std::uint32_t memory = 0;
    ASSERT_TRUE(reader.GetPhysicalMemory(memory));
    EXPECT_GT(memory, 0u);
}

}  // namespace
}  // namespace system_details_reader_test
