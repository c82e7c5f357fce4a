/*
 * Checks the list of paths that are to be deleted later: what may be added, how entries are worked
 * off, and when a list or path is refused. Each test builds a TestMachineRoot and puts its
 * fixtures below that root. Entries normally go in through AddPendingDelete; ProcessPendingDeletes
 * then works through them, and its report is compared with what is left on disk and with a fresh
 * read of the list. Two tests write the list file by hand and so fix its format: the native path
 * bytes, with a NUL after each entry.
 */
#include "platform/filesystem/CheckedFolder.h"
#include "platform/pendingdelete/PendingDelete.h"
#include "platform/testing/TestMachineRoot.h"

#include "SyncCallCounter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Makes missing parent folders, so a test can name a deep path directly. The stream is a temporary
// that closes at the end of its statement, so the content is in the file when this returns.
void WriteFile(const fs::path& path, const std::string& text = "data") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A failed read is recorded as a test failure here, so a caller that expects an empty list cannot
// pass merely because reading failed.
std::vector<fs::path> ReadList() {
    std::vector<fs::path> entries;
    int error = 0;
    EXPECT_TRUE(platform::ReadPendingDeletes(entries, error)) << error;
    return entries;
}

// The ASSERT leaves only this helper; the calling test goes on even when the entry was not added.
void Add(const fs::path& path) {
    int error = 0;
    ASSERT_TRUE(platform::AddPendingDelete(path, error)) << path << " " << error;
}

struct RefusedPathCase {
    const char* name;
    fs::path path;
};

class PendingDeleteRefusedPathTest : public ::testing::TestWithParam<RefusedPathCase> {};

// A refusal must leave no trace in the list. The read succeeds with no entries although nothing
// was ever added.
TEST_P(PendingDeleteRefusedPathTest, IsNotAdded) {
    platform::testing::TestMachineRoot machine;
    int error = 0;
    EXPECT_FALSE(platform::AddPendingDelete(GetParam().path, error));
    EXPECT_EQ(error, EINVAL);
    EXPECT_TRUE(ReadList().empty());
}

// "/tmp/a/../../etc/passwd" starts below /tmp but means /etc/passwd. The Nul case passes the
// length 8 because the text would otherwise stop at the NUL and become the acceptable "/tmp/a". As
// a NUL ends an entry in the list, such a path would read back as two entries, "/tmp/a" and "b".
INSTANTIATE_TEST_SUITE_P(Paths, PendingDeleteRefusedPathTest,
                         ::testing::Values(RefusedPathCase{"Empty", ""}, RefusedPathCase{"Relative", "a/b"},
                                           RefusedPathCase{"ParentPart", "/tmp/a/../../etc/passwd"},
                                           RefusedPathCase{"DotPart", "/tmp/./a"},
                                           RefusedPathCase{"Nul", fs::path(std::string("/tmp/a\0b", 8))}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder is removed only when it is empty, so each one is added after its contents: sub after
// b.bin1.deleted, and the outer folder last.
TEST(PendingDeleteTest, KeepsEntriesInOrderAndRemovesThemFilesBeforeFolders) {
    platform::testing::TestMachineRoot machine;
    const fs::path folder = machine.Path() / "tmp/QDXInstallerTemp1";
    WriteFile(folder / "sub/b.bin1.deleted");
    WriteFile(folder / "a.dll1.deleted");
    Add(folder / "a.dll1.deleted");
    Add(folder / "sub/b.bin1.deleted");
    Add(folder / "sub");
    Add(folder / "gone-already1.deleted");
    Add(folder);
    EXPECT_EQ(ReadList(), (std::vector<fs::path>{folder / "a.dll1.deleted", folder / "sub/b.bin1.deleted", folder / "sub",
                                                 folder / "gone-already1.deleted", folder}));

    const platform::PendingDeleteReport report = platform::ProcessPendingDeletes();
    EXPECT_TRUE(report.listUsable);
    // Five entries, but only two files and two folders exist. gone-already1.deleted was never
    // created, and a missing path counts as removed, not as kept or refused.
    EXPECT_EQ(report.removed, 5u);
    EXPECT_TRUE(report.kept.empty());
    EXPECT_TRUE(report.refused.empty());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(ReadList().empty());
    EXPECT_FALSE(fs::exists(platform::PendingDeleteListPath()));
}

// Every run of the installer starts with this; without a list there is nothing to change, and nothing to wait for.
// A list that empties is removed and its folder synced, so that a power loss cannot bring its entries back.
TEST(PendingDeleteTest, WithoutAListNothingIsSyncedAndAnEmptiedListIsRemovedDurably) {
    platform::testing::TestMachineRoot machine;
    static_cast<void>(platform::ProcessPendingDeletes());  // makes the list's folder

    // The count keeps running, so only differences mean anything. The first call above stays
    // outside the measured span because making the folder may sync too.
    int before = platform::testing::ThreadFsyncCalls();
    platform::PendingDeleteReport report = platform::ProcessPendingDeletes();
    EXPECT_TRUE(report.listUsable);
    EXPECT_EQ(report.removed, 0u);
    EXPECT_EQ(platform::testing::ThreadFsyncCalls() - before, 0) << "syncs without a list";

    const fs::path file = machine.Path() / "tmp/left.deleted";
    WriteFile(file);
    Add(file);
    // Measured again after Add, so that syncs made while adding cannot satisfy the check below.
    before = platform::testing::ThreadFsyncCalls();
    report = platform::ProcessPendingDeletes();
    EXPECT_EQ(report.removed, 1u);
    EXPECT_FALSE(fs::exists(platform::PendingDeleteListPath()));
    EXPECT_GE(platform::testing::ThreadFsyncCalls() - before, 1) << "the emptied list's removal was not synced";
}

// Folders are not deleted recursively: a listed folder with content is reported as kept with
// ENOTEMPTY, and its entry survives until a later run finds it empty.
TEST(PendingDeleteTest, FolderStillInUseStaysListedForNextTime) {
    platform::testing::TestMachineRoot machine;
    const fs::path folder = machine.Path() / "tmp/busy";
    WriteFile(folder / "new-file");
    Add(folder);
    platform::PendingDeleteReport report = platform::ProcessPendingDeletes();
    ASSERT_EQ(report.kept.size(), 1u);
    EXPECT_EQ(report.kept[0].error, ENOTEMPTY);
    EXPECT_TRUE(fs::exists(folder / "new-file"));
    EXPECT_EQ(ReadList(), std::vector<fs::path>{folder});

    fs::remove(folder / "new-file");
    report = platform::ProcessPendingDeletes();
    EXPECT_EQ(report.removed, 1u);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(ReadList().empty());
}

// The two links test different positions. A link in the middle of a path gets the entry refused,
// as following it would delete etc/precious. A link as the last part is deleted itself, and its
// target stays.
TEST(PendingDeleteTest, NeverFollowsALinkOnTheWayOrAtTheEnd) {
    platform::testing::TestMachineRoot machine;
    const fs::path outside = machine.Path() / "etc";
    WriteFile(outside / "precious");
    WriteFile(outside / "other");
    const fs::path folder = machine.Path() / "tmp/work";
    fs::create_directories(folder);
    fs::create_directory_symlink(outside, folder / "linked-folder");
    fs::create_symlink(outside / "other", folder / "linked-file");
    Add(folder / "linked-folder/precious");
    Add(folder / "linked-file");

    const platform::PendingDeleteReport report = platform::ProcessPendingDeletes();
    ASSERT_EQ(report.refused.size(), 1u);
    EXPECT_EQ(report.refused[0].path, folder / "linked-folder/precious");
    EXPECT_EQ(report.removed, 1u);
    EXPECT_TRUE(fs::exists(outside / "precious"));
    EXPECT_TRUE(fs::exists(outside / "other"));
    // Asks about the link itself; fs::exists would follow it and answer for the target.
    EXPECT_FALSE(fs::is_symlink(folder / "linked-file"));
    EXPECT_TRUE(fs::is_symlink(folder / "linked-folder"));
    // A refused entry is dropped from the list, unlike a kept one, which stays for the next run.
    EXPECT_TRUE(ReadList().empty());
}

// One wrong permission bit rejects the whole list with EPERM: not even the entry that was properly
// added is acted on.
TEST(PendingDeleteTest, ListWritableByOthersIsNotTrusted) {
    platform::testing::TestMachineRoot machine;
    const fs::path victim = machine.Path() / "tmp/victim";
    WriteFile(victim);
    Add(victim);
    fs::permissions(platform::PendingDeleteListPath(), fs::perms::others_write, fs::perm_options::add);

    const platform::PendingDeleteReport report = platform::ProcessPendingDeletes();
    EXPECT_FALSE(report.listUsable);
    EXPECT_EQ(report.error, EPERM);
    EXPECT_TRUE(fs::exists(victim));
}

// A list planted behind a link above ProgramData could name anything: it is neither read nor joined by a lock.
TEST(PendingDeleteTest, ALinkOnTheWayToTheListIsRefused) {
    platform::testing::TestMachineRoot machine;
    const fs::path victim = machine.Path() / "tmp/victim";
    WriteFile(victim);
    const fs::path elsewhere = machine.Path() / "elsewhere";
    WriteFile(elsewhere / "lib/qdx-pending-delete.list", victim.native() + '\0');
    // Owner-only permissions rule out the writable-by-others refusal, so the link is the only
    // reason left to reject this list.
    fs::permissions(elsewhere / "lib/qdx-pending-delete.list", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directory_symlink(elsewhere, machine.Path() / "var");

    const platform::PendingDeleteReport report = platform::ProcessPendingDeletes();
    EXPECT_FALSE(report.listUsable);
    EXPECT_EQ(report.error, ELOOP);
    EXPECT_TRUE(fs::exists(victim));
    int error = 0;
    EXPECT_FALSE(platform::AddPendingDelete(victim, error));
    EXPECT_EQ(error, ELOOP);
    EXPECT_FALSE(fs::exists(elsewhere / "lib/qdx-pending-delete.lock"));
    // Path length plus one for the NUL: the refused add appended nothing to the planted list.
    EXPECT_EQ(fs::file_size(elsewhere / "lib/qdx-pending-delete.list"), victim.native().size() + 1);
}

// ProgramData is swapped for a link right after it passed its check: the lock and the list stay in the folder
// that was checked.
TEST(PendingDeleteTest, ALinkPlantedAfterTheCheckIsNotFollowed) {
    platform::testing::TestMachineRoot machine;
    const fs::path programData = platform::PendingDeleteListPath().parent_path();
    const fs::path elsewhere = machine.Path() / "elsewhere";
    fs::create_directories(programData);
    fs::create_directories(elsewhere);
    bool swapped = false;
    // Swaps the folder once. Without the swapped flag, a second check of the same name would move
    // the new link away. The names are resolved against parentFd, so the swap happens in the very
    // folder being checked.
    platform::SetFolderCheckedHookForTesting([&](int parentFd, const std::string& name) {
        if (name != programData.filename() || swapped) return;
        swapped = true;
        ASSERT_EQ(::renameat(parentFd, name.c_str(), parentFd, "lib.moved"), 0);
        ASSERT_EQ(::symlinkat(elsewhere.c_str(), parentFd, name.c_str()), 0);
    });
    // This file is never created; a path need not exist to be added.
    const fs::path entry = machine.Path() / "tmp/some.file";
    int error = 0;
    const bool added = platform::AddPendingDelete(entry, error);
    // The hook holds references to locals of this test, so it is cleared before the first ASSERT
    // that could return early.
    platform::SetFolderCheckedHookForTesting({});
    ASSERT_TRUE(swapped);
    EXPECT_TRUE(added) << error;
    EXPECT_TRUE(fs::is_empty(elsewhere));
    const fs::path moved = programData.parent_path() / "lib.moved";
    EXPECT_TRUE(fs::exists(moved / "qdx-pending-delete.lock"));
    EXPECT_EQ(fs::file_size(moved / "qdx-pending-delete.list"), entry.native().size() + 1);
}

TEST(PendingDeleteTest, UnfinishedLastEntryIsIgnored) {
    platform::testing::TestMachineRoot machine;
    const fs::path kept = machine.Path() / "tmp/a.dll1.deleted";
    WriteFile(kept);
    // The file exists so that a wrong deletion of the cut-off entry would show.
    WriteFile(machine.Path() / "tmp/a");
    fs::create_directories(platform::PendingDeleteListPath().parent_path());
    // A writer stopped half-way through "<tmp>/a.dll2.deleted": its prefix "<tmp>/a" must not be deleted.
    WriteFile(platform::PendingDeleteListPath(), kept.native() + '\0' + (machine.Path() / "tmp/a").native());
    // Keeps the handwritten list from being rejected for its permissions, whatever the umask was.
    fs::permissions(platform::PendingDeleteListPath(), fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_EQ(ReadList(), std::vector<fs::path>{kept});
    EXPECT_EQ(platform::ProcessPendingDeletes().removed, 1u);
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(machine.Path() / "tmp/a"));
}

}  // namespace
