// An archive the reader cannot open: the line says why with the system's error code, never the errno behind it.
#include "ZebTestSupport.h"

#include "../../InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/process/Process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zeb_open_error_test {
namespace {

namespace fs = std::filesystem;
using namespace zeb_testing;

// Generous: only a hung program reaches it.
constexpr std::chrono::milliseconds kProgramTimeout{60000};

struct OpenErrorCase {
    const char* name;
    std::function<fs::path(const fs::path& root)> make;  // the path the reader is given
    const char* code;
};

class ZebOpenErrorTest : public ::testing::TestWithParam<OpenErrorCase> {};

TEST_P(ZebOpenErrorTest, NamesTheSystemsError) {
    InstallCore::testing::LoggedSession log;
    ASSERT_EQ(log.StartResult(), platform::ERROR_SUCCESS);
    const fs::path path = GetParam().make(log.Root().Path());

    // Read in a process without root's powers, as the user's UI host reads the page's archives.
    platform::ProcessOptions options;
    options.arguments = {path.string()};
    options.dropRootPowers = true;
    std::error_code error;
    platform::Process probe = platform::Process::Start(QDX_ZEB_LOAD_PROBE, options, error);
    ASSERT_TRUE(probe.IsValid()) << error.message();
    const platform::ProcessWaitResult result = probe.Wait(kProgramTimeout);
    ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 1);

    const std::vector<std::string> messages = log.Messages();
    EXPECT_TRUE(AnyContains(messages, "CreateFileW(" + path.string() +
                                          ", ...) returned INVALID_HANDLE_VALUE: GetLastError() = " + GetParam().code))
        << GetParam().code;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZebOpenErrorTest,
    ::testing::Values(
        // EACCES: access denied (5).
        OpenErrorCase{"Unreadable",
                      [](const fs::path& root) {
                          const fs::path path = root / "default.zeb";
                          WriteFile(path, Pack({}, {}, {{L"a.txt", Bytes("a"), false}}, zebpack::PackOptions{}));
                          fs::permissions(path, fs::perms::none);
                          return path;
                      },
                      "0x5"},
        // A device is no archive: an invalid parameter (87).
        OpenErrorCase{"Device", [](const fs::path&) { return fs::path("/dev/null"); }, "0x57"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zeb_open_error_test
