/*
 * Checks how the outcome of waiting for the installer becomes the setup's own exit code. Each row
 * of the table at the end fills a wait result by hand, so no process is started, and the mapping's
 * answer is compared with the row's expected code.
 */
#include "QDXInstaller/src/Setup/SetupExitCodes.h"

#include <gtest/gtest.h>

namespace setup_exit_codes_test {
namespace {

struct WaitCase {
    platform::ProcessWaitStatus status;
    std::int32_t installerCode;
    std::int32_t expected;
};

class SetupExitCodeMapping : public ::testing::TestWithParam<WaitCase> {};

TEST_P(SetupExitCodeMapping, FollowsTheRangeRules) {
    const WaitCase& c = GetParam();
    platform::ProcessWaitResult wait;
    wait.status = c.status;
    wait.exitCode = c.installerCode;
    EXPECT_EQ(Installer::SetupExitCode::FromInstallerWait(wait), c.expected);
}

using platform::ProcessWaitStatus;
// Rows stand on both sides of each limit: -1 and 10000 pass unchanged, while -2 and 10001 become
// 102. The Timeout and Failed rows carry code 0, so their 103 can come only from the status.
INSTANTIATE_TEST_SUITE_P(
    Table, SetupExitCodeMapping,
    ::testing::Values(WaitCase{ProcessWaitStatus::Finished, 0, 0}, WaitCase{ProcessWaitStatus::Finished, 1, 1},
                      WaitCase{ProcessWaitStatus::Finished, 302, 302}, WaitCase{ProcessWaitStatus::Finished, 602, 602},
                      WaitCase{ProcessWaitStatus::Finished, -1, -1}, WaitCase{ProcessWaitStatus::Finished, 10000, 10000},
                      WaitCase{ProcessWaitStatus::Finished, 10001, 102}, WaitCase{ProcessWaitStatus::Finished, 20000, 102},
                      WaitCase{ProcessWaitStatus::Finished, -2, 102},
                      WaitCase{ProcessWaitStatus::Finished, INT32_MIN, 102},
                      WaitCase{ProcessWaitStatus::Timeout, 0, 103}, WaitCase{ProcessWaitStatus::Failed, 0, 103}));

}  // namespace
}  // namespace setup_exit_codes_test
