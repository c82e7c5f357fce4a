/*
 * Sets three loader variables in the test process, turns the secure library search on, and checks
 * that they are gone both here and in a child started afterwards. It then checks which library
 * paths the policy lets through.
 */
#include "platform/loading/LibraryLoading.h"
#include "platform/process/Process.h"

#include "ProcessTestPrograms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform {
namespace {

using testing::ReadAll;
using testing::TestPipe;
using testing::TestProgram;

TEST(LibraryLoading, RemovesLoaderVariablesFromWhatChildrenGet) {
    ::setenv("LD_LIBRARY_PATH", ".:/tmp/planted", 1);
    ::setenv("LD_PRELOAD", "/tmp/planted/evil.so", 1);
    ::setenv("LD_AUDIT", "/tmp/planted/audit.so", 1);
    ASSERT_TRUE(EnableSecureLibrarySearch());
    EXPECT_TRUE(IsSecureLibrarySearchEnabled());
    for (const char* name : {"LD_LIBRARY_PATH", "LD_PRELOAD", "LD_AUDIT"}) {
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    }

    TestPipe out;
    ProcessOptions options;
    options.stdoutFd = out.write.Get();
    options.arguments = {"--env", "LD_LIBRARY_PATH", "--env", "LD_PRELOAD", "--env", "LD_AUDIT"};
    std::error_code error;
    Process child = Process::Start(TestProgram("process_probe"), options, error);
    // The pipe reports its end only when no write end is open, so the parent's copy has to go
    // before the report is read.
    out.write.Reset();
    ASSERT_FALSE(error) << error.message();
    const std::string report = ReadAll(out.read.Get());
    // The wait comes after the read, since a child blocked on a full pipe could not end.
    EXPECT_EQ(child.Wait(std::chrono::seconds(30)).exitCode, 0);
    EXPECT_THAT(report, ::testing::HasSubstr("env-unset=LD_LIBRARY_PATH"));
    EXPECT_THAT(report, ::testing::HasSubstr("env-unset=LD_PRELOAD"));
    EXPECT_THAT(report, ::testing::HasSubstr("env-unset=LD_AUDIT"));

    // Only absolute paths reach the loader while the policy is on.
    EXPECT_TRUE(IsLibraryPathAllowed("/usr/lib/qdx-system/libtrust.so"));
    // A bare name, paths relative to the working folder and an empty path are refused alike.
    EXPECT_FALSE(IsLibraryPathAllowed("libtrust.so"));
    EXPECT_FALSE(IsLibraryPathAllowed("./libtrust.so"));
    EXPECT_FALSE(IsLibraryPathAllowed("lib/libtrust.so"));
    EXPECT_FALSE(IsLibraryPathAllowed(""));
}

}  // namespace
}  // namespace platform
