#include "InstallCore/src/Utility/FileSystem/DirectoryCleanup.h"
#include "InstallCore/src/Utility/FileSystem/FileSystemUtilities.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/pendingdelete/PendingDelete.h"
#include "platform/testing/BindMount.h"
#include "platform/testing/OutsideVictim.h"
#include "platform/testing/SmallFileSystem.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& text = "data") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<fs::path> PendingList() {
    std::vector<fs::path> entries;
    int error = 0;
    EXPECT_TRUE(platform::ReadPendingDeletes(entries, error)) << error;
    return entries;
}

// Every case builds a tree at `folder` and may put things at `outside` that must survive the deletion.
struct TreeCase {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& outside)> build;
    std::vector<const char*> survivors;  // below `outside`
    const char* heldOpen = nullptr;      // below `folder`, open while the tree is deleted
};

class DeleteDirectoryTreeTest : public ::testing::TestWithParam<TreeCase> {};

TEST_P(DeleteDirectoryTreeTest, DeletesTheTreeAndNothingOutsideIt) {
    platform::testing::TestMachineRoot machine;
    const fs::path folder = machine.Path() / "tmp/QDXInstallerTemp1";
    const fs::path outside = machine.Path() / "var/lib/precious";
    fs::create_directories(folder);
    WriteFile(outside / "keep.txt");
    WriteFile(outside / "nested/keep.bin");
    GetParam().build(folder, outside);
    std::ifstream held;
    if (GetParam().heldOpen != nullptr) held.open(folder / GetParam().heldOpen);

    EXPECT_TRUE(InstallCore::DeleteDirectoryTree(folder.wstring()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    for (const char* survivor : GetParam().survivors) EXPECT_TRUE(fs::exists(outside / survivor)) << survivor;
    EXPECT_TRUE(PendingList().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Trees, DeleteDirectoryTreeTest,
    ::testing::Values(
        TreeCase{"Empty", [](const fs::path&, const fs::path&) {}, {}},
        TreeCase{"Nested",
                 [](const fs::path& folder, const fs::path&) {
                     WriteFile(folder / "a.dll");
                     WriteFile(folder / "one/two/three/deep.txt");
                     fs::create_directories(folder / "one/empty");
                 },
                 {}},
        TreeCase{"ReadOnlyFilesAndFolders",
                 [](const fs::path& folder, const fs::path&) {
                     WriteFile(folder / "locked/readonly.txt");
                     fs::permissions(folder / "locked/readonly.txt", fs::perms::owner_read);
                     fs::permissions(folder / "locked", fs::perms::owner_read | fs::perms::owner_exec);
                 },
                 {}},
        TreeCase{"LinkToAFileOutside",
                 [](const fs::path& folder, const fs::path& outside) {
                     fs::create_directories(folder / "sub");
                     fs::create_symlink(outside / "keep.txt", folder / "sub/link.txt");
                 },
                 {"keep.txt"}},
        TreeCase{"LinkToAFolderOutside",
                 [](const fs::path& folder, const fs::path& outside) {
                     fs::create_directory_symlink(outside, folder / "junction");
                     fs::create_directory_symlink(outside / "nested", folder / "junction2");
                 },
                 {"keep.txt", "nested/keep.bin"}},
        TreeCase{"FolderItselfIsALink",
                 [](const fs::path& folder, const fs::path& outside) {
                     fs::remove(folder);
                     fs::create_directory_symlink(outside, folder);
                 },
                 {"keep.txt", "nested/keep.bin"}},
        TreeCase{"FileHeldOpen",
                 [](const fs::path& folder, const fs::path&) {
                     // Linux deletes a file that is open; its space is freed at the last close.
                     WriteFile(folder / "running.so");
                 },
                 {},
                 "running.so"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DirectoryCleanupTest, MissingFolderIsNotDeleted) {
    platform::testing::TestMachineRoot machine;
    EXPECT_FALSE(InstallCore::DeleteDirectoryTree((machine.Path() / "missing").wstring()));
}

TEST(DirectoryCleanupTest, TreeTooDeepToWalkIsReportedAndKept) {
    platform::testing::TestMachineRoot machine;
    const fs::path folder = machine.Path() / "tmp/deep";
    fs::path leaf = folder;
    for (int level = 0; level < 300; ++level) leaf /= "d";
    WriteFile(leaf / "bottom.txt");
    WriteFile(folder / "top.txt");

    EXPECT_FALSE(InstallCore::DeleteDirectoryTree(folder.wstring()));
    EXPECT_TRUE(fs::exists(leaf / "bottom.txt"));
    // What could be reached is still deleted.
    EXPECT_FALSE(fs::exists(folder / "top.txt"));
}

TEST(DirectoryCleanupTest, FilesInUseAreMovedAsideAndRemovedWhenTheListIsProcessed) {
    platform::testing::TestMachineRoot machine;
    const fs::path folder = machine.Path() / "tmp/QDXInstallerTemp1";
    WriteFile(folder / "a.dll", "in use");
    WriteFile(folder / "sub/b.txt");
    std::ifstream held(folder / "a.dll");

    ASSERT_TRUE(InstallCore::DeleteDirectoryOnReboot(folder.wstring()));
    EXPECT_FALSE(fs::exists(folder / "a.dll"));
    EXPECT_TRUE(fs::exists(folder / "a.dll1.deleted"));
    EXPECT_TRUE(fs::exists(folder / "sub/b.txt1.deleted"));
    const std::vector<fs::path> list = PendingList();
    // Files first, each folder after what it holds.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list.back(), folder);
    const auto position = [&](const fs::path& path) { return std::find(list.begin(), list.end(), path) - list.begin(); };
    EXPECT_LT(position(folder / "sub/b.txt1.deleted"), position(folder / "sub"));
    EXPECT_LT(position(folder / "a.dll1.deleted"), position(folder));

    const platform::PendingDeleteReport report = platform::ProcessPendingDeletes();
    EXPECT_EQ(report.removed, 4u);
    EXPECT_TRUE(report.kept.empty());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(PendingList().empty());
}

// A name something is mounted at can be neither deleted nor moved aside: each failure is logged with the system's
// code for a name in use (32), never the errno behind it.
struct BusyNameCase {
    const char* name;
    bool fileSystem;                 // a folder with a file system of its own mounted at it, else a file bound over a file
    std::vector<std::string> lines;  // "$" names the busy path
};

class BusyNameTest : public ::testing::TestWithParam<BusyNameCase> {};

TEST_P(BusyNameTest, IsLoggedWithTheSystemsCode) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    InstallCore::testing::LoggedSession log;
    ASSERT_EQ(log.StartResult(), platform::ERROR_SUCCESS);
    const fs::path folder = log.Root().Path() / "tmp/QDXInstallerTemp1";
    const fs::path busy = folder / "busy";
    WriteFile(folder / "a.txt");
    std::optional<platform::testing::SmallFileSystem> fileSystem;
    std::optional<platform::testing::BindMount> bound;
    int mountError = 0;
    if (GetParam().fileSystem) {
        fs::create_directories(busy);
        fileSystem.emplace(busy, "size=64k");
        mountError = fileSystem->Mounted() ? 0 : fileSystem->Error();
    } else {
        WriteFile(busy);
        WriteFile(log.Root().Path() / "held.txt");
        bound.emplace(log.Root().Path() / "held.txt", busy);
        mountError = bound->Mounted() ? 0 : bound->Error();
    }
    if (mountError != 0) GTEST_SKIP() << "cannot mount here: " << std::strerror(mountError);

    EXPECT_FALSE(InstallCore::DeleteDirectoryTree(folder.wstring()));
    InstallCore::DeleteDirectoryOnReboot(folder.wstring());

    const std::vector<std::string> messages = log.Messages();
    for (std::string line : GetParam().lines) {
        for (std::size_t at = line.find('$'); at != std::string::npos; at = line.find('$', at + 1)) {
            line.replace(at, 1, busy.string());
        }
        EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
    }
    for (const std::string& message : messages) EXPECT_EQ(message.find("Error: 16"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Names, BusyNameTest,
    ::testing::Values(BusyNameCase{"File",
                                   false,
                                   {"Failed to delete $. Error: 32",
                                    "MoveFileEx(\"$\", \"$1.deleted\", MOVEFILE_REPLACE_EXISTING) failed. Error: 32"}},
                      BusyNameCase{"Folder", true, {"Failed to delete $. Error: 32"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every clean-up routine walks to its folder without following a link: a link on the way (here one planted in the
// machine's temporary folder, leading outside the root) makes it refuse, and nothing it would have reached is
// deleted, renamed or registered.
struct LinkedWayCase {
    const char* name;
    const char* below;  // below the planted link
    std::function<bool(const std::wstring& path)> run;
};

class CleanupThroughALinkTest : public ::testing::TestWithParam<LinkedWayCase> {};

TEST_P(CleanupThroughALinkTest, RefusesAndLeavesTheOutsideAlone) {
    platform::testing::TestMachineRoot machine;
    const platform::testing::OutsideVictim victim;
    WriteFile(victim.Folder() / "data/file.txt", "keep");
    fs::create_symlink(platform::testing::OutsideVictim::kLinkTarget, victim.Folder() / "data/inner-link");
    fs::create_directories(machine.Path() / "tmp");
    fs::create_directory_symlink(victim.Folder(), machine.Path() / "tmp/planted");
    const fs::path path = machine.Path() / "tmp/planted" / GetParam().below;

    EXPECT_FALSE(GetParam().run(path.wstring()));
    EXPECT_TRUE(victim.LinkStays()) << victim.Listing();
    EXPECT_TRUE(fs::exists(victim.Folder() / "data/file.txt")) << victim.Listing();
    EXPECT_TRUE(fs::is_symlink(victim.Folder() / "data/inner-link")) << victim.Listing();
    for (const auto& entry : fs::recursive_directory_iterator(victim.Folder())) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".deleted")) << entry.path();
    }
    EXPECT_TRUE(PendingList().empty());
    EXPECT_TRUE(fs::is_symlink(machine.Path() / "tmp/planted"));
}

INSTANTIATE_TEST_SUITE_P(
    Routines, CleanupThroughALinkTest,
    ::testing::Values(
        LinkedWayCase{"DeleteTreeAtALink", "victim",
                      [](const std::wstring& path) { return InstallCore::DeleteDirectoryTree(path); }},
        LinkedWayCase{"DeleteTree", "data",
                      [](const std::wstring& path) { return InstallCore::DeleteDirectoryTree(path); }},
        LinkedWayCase{"DeleteTreeWithTrailingSlash", "data/",
                      [](const std::wstring& path) { return InstallCore::DeleteDirectoryTree(path); }},
        LinkedWayCase{"DeleteTreeForLater", "data",
                      [](const std::wstring& path) { return InstallCore::DeleteDirectoryOnReboot(path); }},
        LinkedWayCase{"DeleteLinkForLater", "victim",
                      [](const std::wstring& path) { return InstallCore::DeleteFileOnReboot(path); }},
        LinkedWayCase{"DeleteFileForLater", "data/file.txt",
                      [](const std::wstring& path) { return InstallCore::DeleteFileOnReboot(path); }},
        LinkedWayCase{"RemoveLink", "victim",
                      [](const std::wstring& path) { return InstallCore::FileSystemUtilities::RemoveIfLink(path); }},
        LinkedWayCase{"RemoveLinksInTree", "data",
                      [](const std::wstring& path) {
                          InstallCore::FileSystemUtilities::RemoveLinksInTree(path);
                          return false;
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DirectoryCleanupTest, TakesTheFirstFreeNumber) {
    platform::testing::TestMachineRoot machine;
    const fs::path folder = machine.Path() / "tmp/data";
    WriteFile(folder / "a.dll", "current");
    WriteFile(folder / "a.dll1.deleted", "older");
    WriteFile(folder / "a.dll2.deleted", "oldest");

    ASSERT_TRUE(InstallCore::DeleteFileOnReboot((folder / "a.dll").wstring()));
    std::ifstream moved(folder / "a.dll3.deleted");
    std::string text;
    moved >> text;
    EXPECT_EQ(text, "current");
    EXPECT_TRUE(fs::exists(folder / "a.dll1.deleted"));
    EXPECT_TRUE(fs::exists(folder / "a.dll2.deleted"));
    EXPECT_EQ(PendingList(), std::vector<fs::path>{folder / "a.dll3.deleted"});
}

TEST(DirectoryCleanupTest, LinkInATreeForLaterIsRemovedAsALink) {
    platform::testing::TestMachineRoot machine;
    const fs::path folder = machine.Path() / "tmp/QDXInstallerTemp2";
    const fs::path outside = machine.Path() / "etc";
    WriteFile(outside / "passwd");
    fs::create_directories(folder);
    fs::create_symlink(outside / "passwd", folder / "link");
    fs::create_directory_symlink(outside, folder / "junction");

    ASSERT_TRUE(InstallCore::DeleteDirectoryOnReboot(folder.wstring()));
    EXPECT_TRUE(fs::is_symlink(folder / "link1.deleted"));
    EXPECT_TRUE(fs::is_symlink(folder / "junction1.deleted"));
    EXPECT_EQ(platform::ProcessPendingDeletes().removed, 3u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_TRUE(fs::exists(outside / "passwd"));
}

struct NotAFolderCase {
    const char* name;
    std::function<fs::path(const fs::path& root)> make;
};

class DeleteDirectoryOnRebootRefusedTest : public ::testing::TestWithParam<NotAFolderCase> {};

TEST_P(DeleteDirectoryOnRebootRefusedTest, RegistersNothing) {
    platform::testing::TestMachineRoot machine;
    const fs::path path = GetParam().make(machine.Path());
    EXPECT_FALSE(InstallCore::DeleteDirectoryOnReboot(path.wstring()));
    EXPECT_TRUE(PendingList().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DeleteDirectoryOnRebootRefusedTest,
    ::testing::Values(NotAFolderCase{"File",
                                     [](const fs::path& root) {
                                         WriteFile(root / "tmp/file.txt");
                                         return root / "tmp/file.txt";
                                     }},
                      NotAFolderCase{"Missing", [](const fs::path& root) { return root / "tmp/missing"; }},
                      NotAFolderCase{"LinkToAFolder",
                                     [](const fs::path& root) {
                                         WriteFile(root / "etc/keep");
                                         fs::create_directories(root / "tmp");
                                         fs::create_directory_symlink(root / "etc", root / "tmp/link");
                                         return root / "tmp/link";
                                     }},
                      NotAFolderCase{"Dot", [](const fs::path&) { return fs::path("."); }},
                      NotAFolderCase{"DotDot", [](const fs::path&) { return fs::path(".."); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
