#include "ProcessTestPrograms.h"
#include "platform/process/Process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace platform {
namespace heap_arenas_test {
namespace {

// The arenas a program with four allocating threads ends with, as it reports them; -1 when it did not run.
int ArenasOf(bool oneArena) {
    testing::TestPipe out;
    ProcessOptions options;
    if (oneArena) options.arguments = {"--one"};
    options.stdoutFd = out.write.Get();
    std::error_code error;
    Process child = Process::Start(testing::TestProgram("heap_arenas"), options, error);
    out.write.Reset();
    if (error) return -1;
    const std::string text = testing::ReadAll(out.read.Get());
    const ProcessWaitResult result = child.Wait(std::chrono::seconds(30));
    if (result.status != ProcessWaitStatus::Finished || result.exitCode != 0 || text.rfind("arenas=", 0) != 0) {
        return -1;
    }
    return std::stoi(text.substr(7));
}

TEST(HeapArenas, ThreadsShareOneArenaOnlyWhenAsked) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "sanitizer builds bring a heap of their own";
#endif
    EXPECT_GT(ArenasOf(false), 1) << "without the setting the threads get arenas of their own";
    EXPECT_EQ(ArenasOf(true), 1);
}

}  // namespace
}  // namespace heap_arenas_test
}  // namespace platform
