#include "InstallCore/src/Utility/FileSystem/FileSystemUtilities.h"
#include "platform/process/EnvironmentVariables.h"
#include "platform/testing/ImmutableFile.h"
#include "platform/testing/SmallFileSystem.h"
#include "platform/trace/DebugOutput.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace fsu = InstallCore::FileSystemUtilities;

void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FileSystemUtilitiesTest : public ::testing::Test {
protected:
    fs::path Root() const { return session_.Root().Path(); }

    // The messages logged since the previous call.
    std::vector<std::string> NewMessages() {
        std::vector<std::string> all = session_.Messages();
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

    InstallCore::testing::LoggedSession session_;
    std::size_t seen_ = 0;
};

TEST_F(FileSystemUtilitiesTest, CopyDirectoryCopiesTheTreeAndCreatesTheDestination) {
    Write(Root() / "src/a.txt", "a");
    Write(Root() / "src/sub/b.txt", "b");
    fs::create_directories(Root() / "src/empty");
    ASSERT_TRUE(fsu::CopyDirectory((Root() / "src").wstring(), (Root() / "new/dest").wstring()));
    EXPECT_EQ(Read(Root() / "new/dest/a.txt"), "a");
    EXPECT_EQ(Read(Root() / "new/dest/sub/b.txt"), "b");
    EXPECT_TRUE(fs::is_directory(Root() / "new/dest/empty"));
}

TEST_F(FileSystemUtilitiesTest, CopyDirectoryNeverOverwrites) {
    Write(Root() / "src/a.txt", "new");
    Write(Root() / "dest/a.txt", "old");
    EXPECT_FALSE(fsu::CopyDirectory((Root() / "src").wstring(), (Root() / "dest").wstring()));
    EXPECT_EQ(Read(Root() / "dest/a.txt"), "old");
    EXPECT_EQ(NewMessages(), std::vector<std::string>{"Unable to copy file: " + (Root() / "src/a.txt").string() +
                                                      " to dest dir: " + (Root() / "dest").string() +
                                                      ", Error: File exists"});
}

TEST_F(FileSystemUtilitiesTest, CopyDirectoryRefusesBadArguments) {
    Write(Root() / "file", "x");
    EXPECT_FALSE(fsu::CopyDirectory(L"", (Root() / "d").wstring()));
    EXPECT_FALSE(fsu::CopyDirectory((Root() / "file").wstring(), L""));
    EXPECT_FALSE(fsu::CopyDirectory((Root() / "file").wstring(), (Root() / "d").wstring()));
    EXPECT_FALSE(fsu::CopyDirectory((Root() / "missing").wstring(), (Root() / "d").wstring()));
    EXPECT_FALSE(fs::exists(Root() / "d"));
    EXPECT_FALSE(fsu::CopyDirectoryContents(L"", L"x"));
    EXPECT_FALSE(fsu::CopyDirectoryFiles(L"x", L""));
    const std::string empty = "Source or destination directory is empty.";
    EXPECT_EQ(NewMessages(), (std::vector<std::string>{
                                 empty, empty, "Source: " + (Root() / "file").string() + " is not directory.",
                                 "Source: " + (Root() / "missing").string() + " is not directory.", empty, empty}));
}

TEST_F(FileSystemUtilitiesTest, CopyDirectoryContentsOfAnUnlistableFolderThrows) {
    fs::create_directories(Root() / "dest");
    EXPECT_THROW(fsu::CopyDirectoryContents((Root() / "missing").wstring(), (Root() / "dest").wstring()),
                 fs::filesystem_error);
    EXPECT_THROW(fsu::CopyDirectoryFiles((Root() / "missing").wstring(), (Root() / "dest").wstring()),
                 fs::filesystem_error);
}

TEST_F(FileSystemUtilitiesTest, CopyDirectoryFilesTakesTopLevelFilesOnly) {
    Write(Root() / "src/a.txt", "a");
    Write(Root() / "src/sub/b.txt", "b");
    fs::create_directories(Root() / "dest");
    ASSERT_TRUE(fsu::CopyDirectoryFiles((Root() / "src").wstring(), (Root() / "dest").wstring()));
    EXPECT_EQ(Read(Root() / "dest/a.txt"), "a");
    EXPECT_FALSE(fs::exists(Root() / "dest/sub"));
    EXPECT_FALSE(fsu::CopyDirectoryFiles((Root() / "src").wstring(), (Root() / "dest").wstring()));
}

TEST_F(FileSystemUtilitiesTest, DeleteDirectoryFilesKeepsFolders) {
    Write(Root() / "dir/a", "a");
    Write(Root() / "dir/b", "b");
    Write(Root() / "dir/sub/c", "c");
    ASSERT_TRUE(fsu::DeleteDirectoryFiles((Root() / "dir").wstring()));
    EXPECT_FALSE(fs::exists(Root() / "dir/a"));
    EXPECT_FALSE(fs::exists(Root() / "dir/b"));
    EXPECT_TRUE(fs::exists(Root() / "dir/sub/c"));
    EXPECT_TRUE(fsu::DeleteDirectoryFiles((Root() / "missing").wstring()));
    EXPECT_FALSE(fsu::DeleteDirectoryFiles(L""));
    EXPECT_EQ(NewMessages(), std::vector<std::string>{"Source directory is empty."});
}

TEST_F(FileSystemUtilitiesTest, RemoveIfLinkRemovesOnlyTheLink) {
    Write(Root() / "target/keep.txt", "keep");
    fs::create_directory_symlink(Root() / "target", Root() / "Corvane");
    fs::create_symlink(Root() / "target/keep.txt", Root() / "file-link");
    fs::create_symlink(Root() / "nowhere", Root() / "dangling");

    EXPECT_TRUE(fsu::RemoveIfLink((Root() / "Corvane").wstring()));
    EXPECT_TRUE(fsu::RemoveIfLink((Root() / "file-link").wstring()));
    EXPECT_TRUE(fsu::RemoveIfLink((Root() / "dangling/").wstring()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Root() / "Corvane")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Root() / "file-link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Root() / "dangling")));
    EXPECT_EQ(Read(Root() / "target/keep.txt"), "keep");
}

TEST_F(FileSystemUtilitiesTest, RemoveIfLinkLeavesEverythingElse) {
    Write(Root() / "folder/file", "x");
    EXPECT_FALSE(fsu::RemoveIfLink((Root() / "missing").wstring()));
    EXPECT_FALSE(fsu::RemoveIfLink((Root() / "folder").wstring()));
    EXPECT_FALSE(fsu::RemoveIfLink((Root() / "folder/file").wstring()));
    EXPECT_FALSE(fsu::RemoveIfLink(L""));
    EXPECT_TRUE(fs::exists(Root() / "folder/file"));
}

TEST_F(FileSystemUtilitiesTest, RemoveLinksInTreeNeverFollowsALink) {
    Write(Root() / "outside/precious.txt", "p");
    fs::create_directory_symlink(Root() / "outside", Root() / "outside/self");  // a link the walk must not use
    Write(Root() / "tree/plain/file.txt", "f");
    fs::create_directory_symlink(Root() / "outside", Root() / "tree/junction");
    fs::create_directory_symlink(Root() / "outside", Root() / "tree/plain/deeper-junction");
    fs::create_symlink(Root() / "outside/precious.txt", Root() / "tree/plain/file-link");

    fsu::RemoveLinksInTree((Root() / "tree").wstring());

    EXPECT_FALSE(fs::exists(fs::symlink_status(Root() / "tree/junction")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Root() / "tree/plain/deeper-junction")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Root() / "tree/plain/file-link")));
    EXPECT_EQ(Read(Root() / "tree/plain/file.txt"), "f");
    EXPECT_EQ(Read(Root() / "outside/precious.txt"), "p");
    EXPECT_TRUE(fs::is_symlink(Root() / "outside/self"));
}

// Points the debugger output at a file for the life of the object.
class DebugOutputFile {
public:
    explicit DebugOutputFile(fs::path path) : path_(std::move(path)) {
        if (const auto old = platform::ReadEnvironmentVariable(platform::kDebugOutputVariable)) previous_ = *old;
        platform::WriteEnvironmentVariable(platform::kDebugOutputVariable, std::string(path_));
    }
    ~DebugOutputFile() {
        if (previous_.empty()) {
            platform::WriteEnvironmentVariable(platform::kDebugOutputVariable, std::nullopt);
        } else {
            platform::WriteEnvironmentVariable(platform::kDebugOutputVariable, std::string(previous_));
        }
    }
    std::string Text() const { return Read(path_); }

private:
    fs::path path_;
    std::string previous_;
};

TEST_F(FileSystemUtilitiesTest, EveryRemovedLinkIsAnnouncedToTheDebugger) {
    fs::create_directories(Root() / "tree/plain");
    fs::create_directory_symlink(Root(), Root() / "tree/plain/link");
    fs::create_directory_symlink(Root(), Root() / "single");
    DebugOutputFile debug(Root() / "debug.txt");
    fsu::RemoveLinksInTree((Root() / "tree").wstring());
    EXPECT_TRUE(fsu::RemoveIfLink((Root() / "single").wstring()));
    EXPECT_FALSE(fsu::RemoveIfLink((Root() / "tree").wstring()));
    EXPECT_EQ(debug.Text(), "Reparse point detected for: " + (Root() / "tree/plain/link").string() + "\n" +
                                "Reparse point detected for: " + (Root() / "single").string() + "\n");
}

// The search holds one open folder per level, so it stops descending at a bounded depth instead of running
// out of descriptors on a planted chain of nested folders.
TEST_F(FileSystemUtilitiesTest, RemoveLinksInTreeStopsAtABoundedDepth) {
    fs::path shallow = Root() / "tree";
    for (int i = 0; i < 10; ++i) shallow /= "d";
    fs::path deep = shallow;
    for (int i = 10; i < 300; ++i) deep /= "d";
    fs::create_directories(deep);
    fs::create_directory_symlink(Root(), shallow / "link");
    fs::create_directory_symlink(Root(), deep / "link");
    fsu::RemoveLinksInTree((Root() / "tree").wstring());
    EXPECT_FALSE(fs::exists(fs::symlink_status(shallow / "link")));
    EXPECT_TRUE(fs::is_symlink(deep / "link"));
}

TEST_F(FileSystemUtilitiesTest, RemoveLinksInTreeOfALinkRemovesJustThatLink) {
    Write(Root() / "outside/inner/x", "x");
    fs::create_directory_symlink(Root() / "outside/inner", Root() / "outside/link-inside");
    fs::create_directory_symlink(Root() / "outside", Root() / "tree");
    fsu::RemoveLinksInTree((Root() / "tree").wstring());
    EXPECT_FALSE(fs::exists(fs::symlink_status(Root() / "tree")));
    EXPECT_TRUE(fs::is_symlink(Root() / "outside/link-inside"));
}

TEST_F(FileSystemUtilitiesTest, RestrictWriteToAdminsRemovesWriteForOthersOnly) {
    const fs::path folder = Root() / "cache";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all);
    ASSERT_TRUE(fsu::RestrictWriteToAdmins(folder.wstring()));
    const fs::perms perms = fs::status(folder).permissions();
    EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
    EXPECT_EQ(perms & fs::perms::owner_all, fs::perms::owner_all);
    EXPECT_EQ(perms & (fs::perms::group_read | fs::perms::others_read | fs::perms::others_exec),
              fs::perms::group_read | fs::perms::others_read | fs::perms::others_exec);
}

TEST_F(FileSystemUtilitiesTest, RestrictWriteToAdminsRefusesALinkAndLeavesItsTarget) {
    const fs::path target = Root() / "target";
    fs::create_directories(target);
    fs::permissions(target, fs::perms::all);
    fs::create_directory_symlink(target, Root() / "link");
    EXPECT_FALSE(fsu::RestrictWriteToAdmins((Root() / "link").wstring()));
    EXPECT_FALSE(fsu::RestrictWriteToAdmins((Root() / "link/").wstring()));
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::all);
    EXPECT_FALSE(fsu::RestrictWriteToAdmins((Root() / "missing").wstring()));
    // A link in the path's place is refused, as access is: 5; a missing path is not found: 2.
    EXPECT_EQ(NewMessages(), (std::vector<std::string>{"Failed to get file security. Error: 5",
                                                       "Failed to get file security. Error: 5",
                                                       "Failed to get file security. Error: 2"}));
}

// What keeps a folder as it is, even for root.
enum class Lock { ReadOnlyVolume, ImmutableAttribute };

// Holds `folder` as `lock` says for the life of the object; Held() is false where this machine cannot.
class LockedFolder {
public:
    LockedFolder(const fs::path& folder, Lock lock) {
        if (lock == Lock::ReadOnlyVolume) {
            // "ro" among a tmpfs's options mounts it read-only.
            volume_.emplace(folder, "ro,size=64k");
            held_ = volume_->Mounted();
        } else {
            attribute_.emplace(folder);
            held_ = attribute_->IsSet();
        }
    }
    bool Held() const { return held_; }

private:
    std::optional<platform::testing::SmallFileSystem> volume_;
    std::optional<platform::testing::ImmutableFile> attribute_;
    bool held_ = false;
};

struct LockCase {
    const char* name;
    Lock lock;
    int code;  // the system's code of the refusal
};

void PrintTo(const LockCase& row, std::ostream* out) { *out << row.name; }

class FileSystemUtilitiesLockTest : public FileSystemUtilitiesTest, public ::testing::WithParamInterface<LockCase> {};

// The lines of a change refused by the file system give the system's code of the refusal, not the errno.
TEST_P(FileSystemUtilitiesLockTest, RestrictWriteToAdminsLogsTheSystemCode) {
    const fs::path folder = Root() / "data";
    fs::create_directories(folder);
    const LockedFolder locked(folder, GetParam().lock);
    if (!locked.Held()) GTEST_SKIP() << "this machine cannot lock a folder so";
    EXPECT_FALSE(fsu::RestrictWriteToAdmins(folder.wstring()));
    EXPECT_EQ(NewMessages(),
              std::vector<std::string>{"Failed to set file security. Error: " + std::to_string(GetParam().code)});
}

INSTANTIATE_TEST_SUITE_P(Locks, FileSystemUtilitiesLockTest,
                         ::testing::Values(LockCase{"ReadOnlyVolume", Lock::ReadOnlyVolume, 19},
                                           LockCase{"ImmutableAttribute", Lock::ImmutableAttribute, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// A link the file system keeps (in a folder whose entries even root cannot change) is logged with the system's
// code of the refusal.
TEST_F(FileSystemUtilitiesTest, ALinkThatStaysIsLoggedWithTheSystemCode) {
    const fs::path folder = Root() / "data";
    fs::create_directories(folder / "inner");
    fs::create_symlink(Root() / "nowhere", folder / "file-link");
    fs::create_directory_symlink(folder / "inner", folder / "folder-link");
    const LockedFolder locked(folder, Lock::ImmutableAttribute);
    if (!locked.Held()) GTEST_SKIP() << "the volume keeps no immutable attribute";
    EXPECT_FALSE(fsu::RemoveIfLink((folder / "file-link").wstring()));
    EXPECT_FALSE(fsu::RemoveIfLink((folder / "folder-link").wstring()));
    EXPECT_EQ(NewMessages(),
              (std::vector<std::string>{"Failed to remove symlink file " + (folder / "file-link").string() +
                                            ", Error=5",
                                        "Failed to remove symlink directory " + (folder / "folder-link").string() +
                                            ", Error=5"}));
    EXPECT_TRUE(fs::is_symlink(folder / "file-link"));
    EXPECT_TRUE(fs::is_symlink(folder / "folder-link"));
}

}  // namespace
