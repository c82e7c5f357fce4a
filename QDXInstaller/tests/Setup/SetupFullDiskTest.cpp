// `QDXSetup` where ProgramData has no byte left (a small file system of its own, which only root may mount): its
// folder is made but the payload cabinet cannot be written. The write's line names the full disk (112), the
// cabinet is passed over, and the setup ends as an installer that is missing from its folder does, with 102.
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/process/Process.h"
#include "platform/testing/SmallFileSystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace setup_full_disk_test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Generous: only a hung program reaches it.
constexpr std::chrono::milliseconds kProgramTimeout{60000};

TEST(SetupFullDisk, ACabinetThatCannotBeWrittenNamesTheFullDiskAndEndsAsAMissingInstaller) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    InstallCore::testing::LoggedSession log;
    ASSERT_EQ(log.StartResult(), platform::ERROR_SUCCESS);
    const fs::path programData = log.Root().Path() / "var/lib";
    fs::create_directories(programData);
    std::optional<platform::testing::SmallFileSystem> disk;
    disk.emplace(programData, "size=1m,mode=0755");
    if (!disk->Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(disk->Error());
    ASSERT_TRUE(platform::testing::SmallFileSystem::FillBytes(programData / "filler"));
    const fs::path record = log.Root().Path() / "record.txt";

    platform::ProcessOptions options;
    options.arguments = {"/wait"};
    options.environment = {{"QDX_STANDIN_RECORD", record.string()}, {"QDX_STANDIN_EXIT_CODE", "0"}};
    std::error_code error;
    platform::Process setup =
        platform::Process::Start(fs::path(QDX_SETUP_TEST_BIN_DIR) / "QDXSetup-standin", options, error);
    ASSERT_TRUE(setup.IsValid()) << error.message();
    const platform::ProcessWaitResult result = setup.Wait(kProgramTimeout);

    ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 102);
    EXPECT_FALSE(fs::exists(record));
    std::vector<std::string> lines;
    for (const auto& event : log.Events()) {
        if (event.process_file_name == "QDXSetup-standin") lines.push_back(event.message);
    }
    const fs::path folder = programData / "QDXInstallerTemp1";
    EXPECT_THAT(lines, Contains("WriteFile failed. Error: 112, path: " + (folder / "QDXInstaller.CAB").string()));
    EXPECT_THAT(lines, Contains("Installer file missing: " + (folder / "install").string()));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Error: 28"))));
    // A missing installer's folder goes with the run.
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace setup_full_disk_test
