#include "InstallCore/src/Utility/FileSystem/ProcessDirectoryCleanup.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/pendingdelete/PendingDelete.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace process_directory_cleanup_test {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "data";
}

// The clean-up of a program started from `folder`; only the explicit call runs it.
class CleanupFrom : public InstallCore::ProcessDirectoryCleanup {
public:
    CleanupFrom(bool enabled, const fs::path& folder)
        : ProcessDirectoryCleanup(enabled, L"QDXInstallerTemp", folder.wstring() + L"/") {}
    ~CleanupFrom() override { enabled = false; }
};

struct FolderCase {
    const char* name;
    const char* relative;  // the program's folder below the machine root
    bool enabled;
    bool removed;
};

class ProcessDirectoryCleanupTest : public ::testing::TestWithParam<FolderCase> {};

// Only an extraction folder of the setup program, directly under ProgramData, goes; its siblings stay.
TEST_P(ProcessDirectoryCleanupTest, RemovesOnlyTheSetupProgramsExtractionFolder) {
    platform::testing::TestMachineRoot machine;
    const fs::path folder = machine.Path() / GetParam().relative;
    WriteFile(folder / "install");
    WriteFile(folder / "Product/payload/bin/qdx-demo");
    const fs::path sibling = platform::MachinePath(platform::MachinePlace::ProgramData) / "QDXInstallerTemp2";
    WriteFile(sibling / "install");

    CleanupFrom cleanup(GetParam().enabled, folder);
    EXPECT_TRUE(cleanup.Cleanup());
    EXPECT_EQ(fs::exists(fs::symlink_status(folder)), !GetParam().removed);
    EXPECT_TRUE(fs::exists(sibling / "install"));
    std::vector<fs::path> pending;
    int error = 0;
    EXPECT_TRUE(platform::ReadPendingDeletes(pending, error));
    EXPECT_TRUE(pending.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ProcessDirectoryCleanupTest,
    ::testing::Values(FolderCase{"ExtractionFolder", "var/lib/QDXInstallerTemp7", true, true},
                      FolderCase{"Disabled", "var/lib/QDXInstallerTemp7", false, false},
                      FolderCase{"OtherName", "var/lib/qdxinstallertemp7", true, false},
                      FolderCase{"NotUnderProgramData", "tmp/QDXInstallerTemp7", true, false},
                      FolderCase{"DeeperUnderProgramData", "var/lib/Corvane/QDXInstallerTemp7", true, false}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// A link planted inside the folder is removed as a link; what it leads to stays.
TEST(ProcessDirectoryCleanup, ALinkInsideTheFolderIsNotFollowed) {
    platform::testing::TestMachineRoot machine;
    const fs::path folder = machine.Path() / "var/lib/QDXInstallerTemp9";
    const fs::path outside = machine.Path() / "etc/precious";
    WriteFile(folder / "install");
    WriteFile(outside / "keep.txt");
    fs::create_directory_symlink(outside, folder / "link");
    CleanupFrom cleanup(true, folder);
    EXPECT_TRUE(cleanup.Cleanup());
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

// The destructor runs the clean-up.
TEST(ProcessDirectoryCleanup, TheFolderGoesWhenTheObjectIsDestroyed) {
    platform::testing::TestMachineRoot machine;
    const fs::path folder = machine.Path() / "var/lib/QDXInstallerTemp3";
    WriteFile(folder / "install");
    { InstallCore::ProcessDirectoryCleanup cleanup(true, L"QDXInstallerTemp", folder.wstring()); }
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
}

}  // namespace
}  // namespace process_directory_cleanup_test
