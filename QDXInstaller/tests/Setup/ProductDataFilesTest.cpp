#include "QDXInstaller/src/Setup/AutoDirectoryCleanup.h"
#include "QDXInstaller/src/Setup/ProductDataFiles.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace product_data_files_test {
namespace {

namespace fs = std::filesystem;
using Installer::ProductDataFiles;

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ProductDataFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = root_.Path() / "setup";
        destination_ = root_.Path() / "var" / "lib" / "QDXInstallerTemp1";
        fs::create_directories(source_);
        fs::create_directories(destination_);
    }

    platform::testing::TestMachineRoot root_;
    fs::path source_;
    fs::path destination_;
};

TEST_F(ProductDataFilesTest, NamesTheFileInTheFolder) {
    EXPECT_EQ(ProductDataFiles::GetMigrationDataFile(L"/opt/x"), L"/opt/x/pending-merge.dat");
    EXPECT_EQ(ProductDataFiles::GetMigrationDataFile(L"/opt/x/"), L"/opt/x/pending-merge.dat");
}

TEST_F(ProductDataFilesTest, ExistsOnlyAsARegularFile) {
    const std::wstring path = ProductDataFiles::GetMigrationDataFile(source_.wstring());
    EXPECT_FALSE(ProductDataFiles::MigrationDataFileExists(path));
    fs::create_directory(source_ / "pending-merge.dat");
    EXPECT_FALSE(ProductDataFiles::MigrationDataFileExists(path));
    fs::remove(source_ / "pending-merge.dat");
    std::ofstream(source_ / "pending-merge.dat") << "settings";
    EXPECT_TRUE(ProductDataFiles::MigrationDataFileExists(path));
}

TEST_F(ProductDataFilesTest, CopyReplacesAFileOrAFolderAtTheTarget) {
    std::ofstream(source_ / "pending-merge.dat") << "settings";
    int error = 0;
    const platform::UniqueFd folder = platform::OpenFolderNoFollow(destination_, error);
    ASSERT_TRUE(folder);
    fs::create_directories(destination_ / "pending-merge.dat" / "inner");
    EXPECT_TRUE(ProductDataFiles::CopyMigrationDataFile(source_.wstring(), folder.Get(), destination_.wstring()));
    EXPECT_EQ(Read(destination_ / "pending-merge.dat"), "settings");
    std::ofstream(source_ / "pending-merge.dat", std::ios::trunc) << "newer";
    EXPECT_TRUE(ProductDataFiles::CopyMigrationDataFile(source_.wstring(), folder.Get(), destination_.wstring()));
    EXPECT_EQ(Read(destination_ / "pending-merge.dat"), "newer");
}

TEST_F(ProductDataFilesTest, CopyOfAMissingFileFails) {
    int error = 0;
    const platform::UniqueFd folder = platform::OpenFolderNoFollow(destination_, error);
    EXPECT_FALSE(ProductDataFiles::CopyMigrationDataFile(source_.wstring(), folder.Get(), destination_.wstring()));
    EXPECT_FALSE(fs::exists(destination_ / "pending-merge.dat"));
}

TEST_F(ProductDataFilesTest, CleanupDeletesOnlyWhenArmedAndNeverFollowsLinks) {
    const fs::path outside = root_.Path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    fs::create_directories(destination_ / "sub");
    std::ofstream(destination_ / "sub" / "file.txt") << "x";
    fs::create_directory_symlink(outside, destination_ / "link");
    {
        InstallCore::AutoDirectoryCleanup disarmed(destination_.wstring(), false);
    }
    EXPECT_TRUE(fs::exists(destination_ / "sub" / "file.txt"));
    {
        InstallCore::AutoDirectoryCleanup cleanup(destination_.wstring());
        EXPECT_TRUE(cleanup.Cleanup());
    }
    EXPECT_FALSE(fs::exists(destination_));
    EXPECT_EQ(Read(outside / "keep.txt"), "keep");
    InstallCore::AutoDirectoryCleanup gone(destination_.wstring());
    EXPECT_TRUE(gone.Cleanup());
}

}  // namespace
}  // namespace product_data_files_test
