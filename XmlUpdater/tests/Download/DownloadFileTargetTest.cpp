#include "XmlUpdater/Download/DownloadFileTarget.h"

#include "platform/filesystem/AtomicFile.h"
#include "platform/testing/FileInspection.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace XMLUpdater::v3 {
namespace {

namespace fs = std::filesystem;
using platform::testing::FileContent;
using platform::testing::FolderNames;

class DownloadFileTargetTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(Folder()); }
    fs::path Folder() const { return root_.Path() / "downloads"; }
    std::wstring FolderText() const { return platform::Utf8ToWide(Folder().native()); }

    void Download(DownloadFileTarget& target, const std::string& body) {
        int error = 0;
        std::wstring backup;
        ASSERT_NE(target.MoveExistingAside(backup, error), DownloadFileTarget::BackupResult::Failed) << error;
        ASSERT_TRUE(target.CreateTemporary(error)) << error;
        ASSERT_TRUE(target.Write(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), error)) << error;
    }

    platform::testing::TestMachineRoot root_;
};

TEST_F(DownloadFileTargetTest, TheCompleteFileTakesTheNameAndTheOldOneIsKeptAsBackup) {
    std::ofstream(Folder() / "tool.bin", std::ios::binary) << "old";
    DownloadFileTarget target(FolderText(), L"tool.bin");
    Download(target, "new");
    int error = 0;
    ASSERT_TRUE(target.CloseTemporary(error)) << error;
    EXPECT_FALSE(fs::exists(Folder() / "tool.bin"));
    ASSERT_TRUE(target.CommitTemporary(error)) << error;
    EXPECT_EQ(FileContent(Folder() / "tool.bin"), "new");
    EXPECT_EQ(FileContent(Folder() / "tool.bin.bak"), "old");
    EXPECT_EQ(FolderNames(Folder()), (std::vector<std::string>{"tool.bin", "tool.bin.bak"}));
}

TEST_F(DownloadFileTargetTest, ADownloadThatIsNotCompletedLeavesOnlyTheBackup) {
    std::ofstream(Folder() / "tool.bin", std::ios::binary) << "old";
    {
        DownloadFileTarget target(FolderText(), L"tool.bin");
        Download(target, "partial");
        const std::vector<std::string> during = FolderNames(Folder());
        ASSERT_EQ(during.size(), 2u);
        EXPECT_TRUE(platform::IsAtomicFileTemporary(during[0], "tool.bin")) << during[0];
    }
    EXPECT_EQ(FolderNames(Folder()), std::vector<std::string>{"tool.bin.bak"});
    EXPECT_EQ(FileContent(Folder() / "tool.bin.bak"), "old");
}

// The destination folder is swapped for a link while the body arrives: the file still lands in the folder that
// was opened, and nothing appears in the link's target.
TEST_F(DownloadFileTargetTest, AFolderSwappedForALinkDuringTheDownloadIsNotFollowed) {
    const fs::path elsewhere = root_.Path() / "elsewhere";
    fs::create_directories(elsewhere);
    DownloadFileTarget target(FolderText(), L"tool.bin");
    Download(target, "new");
    fs::rename(Folder(), root_.Path() / "downloads.moved");
    fs::create_directory_symlink(elsewhere, Folder());
    int error = 0;
    ASSERT_TRUE(target.CloseTemporary(error)) << error;
    ASSERT_TRUE(target.CommitTemporary(error)) << error;
    EXPECT_EQ(FileContent(root_.Path() / "downloads.moved/tool.bin"), "new");
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(DownloadFileTargetTest, CommittingBeforeClosingIsRefused) {
    DownloadFileTarget target(FolderText(), L"tool.bin");
    Download(target, "new");
    int error = 0;
    EXPECT_FALSE(target.CommitTemporary(error));
    EXPECT_EQ(error, EBADF);
    EXPECT_FALSE(fs::exists(Folder() / "tool.bin"));
}

}  // namespace
}  // namespace XMLUpdater::v3
