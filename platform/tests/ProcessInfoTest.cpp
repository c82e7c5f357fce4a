/*
 * Compares the reported executable path, process id and thread id with the kernel's own answers
 * for the running test.
 */
#include "platform/process/ProcessInfo.h"

#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

TEST(ProcessInfo, ExecutablePathIsThisProgram) {
    std::error_code error;
    const std::filesystem::path path = CurrentExecutablePath(error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(path.is_absolute());
    // Compares the files, not the path texts.
    EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
    EXPECT_EQ(CurrentExecutablePath(), path);
}

TEST(ProcessInfo, IdsAreTheKernels) {
    EXPECT_EQ(CurrentProcessId(), static_cast<std::uint32_t>(::getpid()));
    const std::uint32_t mine = CurrentThreadId();
    EXPECT_EQ(mine, static_cast<std::uint32_t>(::gettid()));
    std::uint32_t other = 0;
    // The join finishes the write before other is read. An id cached for the whole process would
    // equal mine.
    std::thread([&] { other = CurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
}

}  // namespace
}  // namespace platform
