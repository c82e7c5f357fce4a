#include "InstallCore/src/Utility/FileSystem/DirectorySize.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

void WriteBytes(const fs::path& path, std::size_t count) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(count, 'x');
}

TEST(DirectorySizeTest, SumsEveryFileBelowTheFolder) {
    platform::testing::TestMachineRoot machine;
    const fs::path folder = machine.Path() / "tree";
    WriteBytes(folder / "a", 10);
    WriteBytes(folder / "sub/b", 20);
    WriteBytes(folder / "sub/deeper/c", 300);
    fs::create_directories(folder / "empty");
    WriteBytes(machine.Path() / "outside/big", 5000);
    // Links to folders are not walked into.
    fs::create_directory_symlink(machine.Path() / "outside", folder / "link");
    EXPECT_EQ(InstallCore::GetDirectorySize(folder.wstring()), 330u);
}

TEST(DirectorySizeTest, EmptyFolderFileAndMissingPath) {
    platform::testing::TestMachineRoot machine;
    fs::create_directories(machine.Path() / "empty");
    WriteBytes(machine.Path() / "file", 7);
    EXPECT_EQ(InstallCore::GetDirectorySize((machine.Path() / "empty").wstring()), 0u);
    EXPECT_EQ(InstallCore::GetDirectorySize((machine.Path() / "file").wstring()), InstallCore::kNotADirectorySize);
    EXPECT_EQ(InstallCore::GetDirectorySize((machine.Path() / "missing").wstring()),
              InstallCore::kNotADirectorySize);
}

}  // namespace
