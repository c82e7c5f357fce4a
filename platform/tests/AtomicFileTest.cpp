/*
 * Drives the atomic file writer through its outcomes and checks what remains on disk. A test
 * either makes one call to WriteFileAtomically or walks a writer through Begin, Write or
 * WriteFrom, an optional Sync, and Commit, against a folder held open as a descriptor. Afterwards
 * it compares the content at the target name, and often the folder's listing too: a listing of
 * exactly one name proves that no temporary file stayed behind. Parameterised fixtures carry the
 * tables of modes, targets and copy ranges. The crash tests run the writer in a child process,
 * because a kill has to skip every destructor.
 */
#include "platform/filesystem/AtomicFile.h"

#include "platform/tests/AtomicFileTestSupport.h"

#include "platform/process/Process.h"
#include "platform/testing/FileInspection.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/tests/ProcessTestPrograms.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;
using platform::testing::FileContent;
using platform::testing::LinkStatus;
using platform::testing::FolderNames;

// Bounds both the poll for the child's answer and the wait for its end, so a child that hangs
// fails the test instead of blocking the run.
constexpr int kChildBoundMs = 30000;

// Fixes the one target name shared by most tests. folder_ and Folder() start out as the same
// folder, but the first is an open descriptor and the second a path looked up anew at each use;
// the test that swaps the folder for a link depends on the two parting.
class AtomicFileTest : public atomic_file_test_support::DataFolderTest {
protected:
    fs::path Target() const { return Folder() / "settings.ini"; }
    // The stream is a temporary object, so it is flushed and closed at the end of the statement
    // and the content is on file before the next line of a test runs.
    void WriteOld() { std::ofstream(Target(), std::ios::binary) << "old content"; }
};

struct ModeCase {
    const char* name;
    mode_t mode;
};

class AtomicFileModeTest : public AtomicFileTest, public ::testing::WithParamInterface<ModeCase> {};

// The old file has mode 0666, which no case asks for, so a mode inherited from the replaced file
// would show. The umask 077 covers the other wrong source: creating with 0644 alone would leave
// 0644 & ~077 = 0600, so the GroupReadable and Public cases pass only when the umask has no say in
// the result.
TEST_P(AtomicFileModeTest, ReplacesTheWholeFileWithExactlyTheGivenMode) {
    WriteOld();
    ::chmod(Target().c_str(), 0666);
    // The umask belongs to the whole process. It is put back before the first ASSERT, since a
    // failing ASSERT returns at once and would leave 077 in force for later tests.
    const mode_t previous = ::umask(077);
    std::error_code error;
    const bool written = WriteFileAtomically(folder_.Get(), "settings.ini", "new", {GetParam().mode}, error);
    ::umask(previous);
    ASSERT_TRUE(written) << error.message();
    EXPECT_EQ(FileContent(Target()), "new");
    // The mask 07777 drops the file-type bits of st_mode and keeps the permissions together with
    // the set-id and sticky bits, so an unexpected special bit fails the comparison as well.
    EXPECT_EQ(LinkStatus(Target()).st_mode & 07777, GetParam().mode);
    EXPECT_EQ(FolderNames(Folder()), std::vector<std::string>{"settings.ini"});
}

INSTANTIATE_TEST_SUITE_P(Modes, AtomicFileModeTest,
                         ::testing::Values(ModeCase{"Private", 0600}, ModeCase{"GroupReadable", 0640},
                                           ModeCase{"Public", 0644}),
                         [](const auto& info) { return std::string(info.param.name); });

// The second option asks for the old file's mode and owner to be kept. The given 0600 then counts
// only where there is no old file: 04604 on the target gives 0604 on the new one, while "fresh"
// gets 0600.
TEST_F(AtomicFileTest, AReplacedFileKeepsItsModeAndOwnerWhenAsked) {
    WriteOld();
    // Giving a file to another user needs privilege, so the owner and group are checked only when
    // the test runs as root; the mode is checked either way.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(Target().c_str(), 65534, 65534), 0);
    }
    // This comes after the chown because a change of owner may clear the set-id bits, and then the
    // test would no longer show that the writer drops them.
    ASSERT_EQ(::chmod(Target().c_str(), 04604), 0);  // the set-id bit is not carried over
    std::error_code error;
    ASSERT_TRUE(WriteFileAtomically(folder_.Get(), "settings.ini", "new", {0600, true}, error)) << error.message();
    EXPECT_EQ(FileContent(Target()), "new");
    EXPECT_EQ(LinkStatus(Target()).st_mode & 07777, 0604u);
    if (root) {
        EXPECT_EQ(LinkStatus(Target()).st_uid, 65534u);
        EXPECT_EQ(LinkStatus(Target()).st_gid, 65534u);
    }
    // A new file takes the given mode.
    ASSERT_TRUE(WriteFileAtomically(folder_.Get(), "fresh", "x", {0600, true}, error)) << error.message();
    // There was no earlier file to take a mode from, so the 0600 of the options applies.
    EXPECT_EQ(LinkStatus(Folder() / "fresh").st_mode & 07777, 0600u);
}

// Renaming over a symbolic link replaces the link itself, whereas opening the target for writing
// would follow it. The test tells the two apart by checking both ends: the victim keeps its
// content, and the name now holds a regular file.
TEST_F(AtomicFileTest, ALinkAtTheNameIsReplacedNeverWrittenThrough) {
    const fs::path victim = root_.Path() / "victim";
    std::ofstream(victim) << "untouched";
    fs::create_symlink(victim, Target());
    std::error_code error;
    // This call takes a whole path instead of a folder descriptor and a name, so that form of the
    // function is covered here too.
    ASSERT_TRUE(WriteFileAtomically(Target(), "new", {0644}, error)) << error.message();
    EXPECT_EQ(FileContent(victim), "untouched");
    EXPECT_FALSE(fs::is_symlink(Target()));
    EXPECT_EQ(FileContent(Target()), "new");
}

TEST_F(AtomicFileTest, AWriterThatDoesNotCommitLeavesTheOldFileAndNoTemporary) {
    WriteOld();
    std::error_code error;
    {
        // The braces around the writer matter: its destructor runs at the end of the block without
        // a Commit before it, and the checks after the block see what that destructor leaves.
        AtomicFile file = AtomicFile::Begin(folder_.Get(), "settings.ini", {0644}, error);
        ASSERT_TRUE(file.IsOpen()) << error.message();
        EXPECT_TRUE(IsAtomicFileTemporary(file.TemporaryName(), "settings.ini"));
        ASSERT_TRUE(file.Write("new", 3, error));
        ASSERT_TRUE(file.Sync(error));
        // Written and synced content is still not visible at the name; only Commit puts it there.
        // The same check after the block shows that giving up changes nothing either.
        EXPECT_EQ(FileContent(Target()), "old content");
    }
    EXPECT_EQ(FileContent(Target()), "old content");
    EXPECT_EQ(FolderNames(Folder()), std::vector<std::string>{"settings.ini"});
}

TEST_F(AtomicFileTest, AFailedRenameLeavesWhatWasThere) {
    // Makes settings.ini a folder, which a rename of a plain file cannot replace. The subfolder
    // inside lets the test see that the obstacle was not emptied or removed to make way.
    fs::create_directories(Target() / "inside");
    std::error_code error;
    EXPECT_FALSE(WriteFileAtomically(folder_.Get(), "settings.ini", "new", {0644}, error));
    EXPECT_TRUE(error);
    EXPECT_TRUE(fs::is_directory(Target() / "inside"));
    EXPECT_EQ(FolderNames(Folder()), std::vector<std::string>{"settings.ini"});
}

// The descriptor in folder_ follows the folder itself and not its path. After the rename and the
// new link, the path "data" leads to "elsewhere", yet the commit must land in "data.moved". A
// writer that looked the path up again at commit would put the file in "elsewhere", which has to
// stay empty.
TEST_F(AtomicFileTest, TheFileLandsInTheFolderThatWasOpenedEvenIfItIsSwappedForALink) {
    WriteOld();
    const fs::path elsewhere = root_.Path() / "elsewhere";
    fs::create_directories(elsewhere);
    std::error_code error;
    // Begin comes before the swap, so the folder changes its name in the middle of a write.
    AtomicFile file = AtomicFile::Begin(folder_.Get(), "settings.ini", {0644}, error);
    ASSERT_TRUE(file.IsOpen()) << error.message();
    fs::rename(Folder(), root_.Path() / "data.moved");
    fs::create_directory_symlink(elsewhere, Folder());
    ASSERT_TRUE(file.Write("new", 3, error));
    ASSERT_TRUE(file.Commit(error)) << error.message();
    EXPECT_EQ(FileContent(root_.Path() / "data.moved/settings.ini"), "new");
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

struct NoReplaceCase {
    const char* name;
    const char* before;  // what is at the name when the writer commits: "", "file" or "link"
    bool committed;
};

class AtomicFileNoReplaceTest : public AtomicFileTest, public ::testing::WithParamInterface<NoReplaceCase> {};

// The rival entry appears between Begin and Commit, so a check made only at Begin would miss it.
// The refusal has to come from the step that takes the name.
TEST_P(AtomicFileNoReplaceTest, CommitsOnlyWhereNothingIsAtTheName) {
    AtomicFileOptions options;
    options.replaceExisting = false;
    std::error_code error;
    {
        AtomicFile file = AtomicFile::Begin(folder_.Get(), "settings.ini", options, error);
        ASSERT_TRUE(file.IsOpen()) << error.message();
        ASSERT_TRUE(file.Write("new", 3, error));
        // Another writer gets there first, after this one started.
        const std::string before = GetParam().before;
        if (before == "file") WriteOld();
        // The link dangles, as "elsewhere" is not created. What counts is the entry at the name
        // and not whether its destination exists; a commit that followed the link would create
        // "elsewhere", which is ruled out further down.
        if (before == "link") fs::create_symlink(root_.Path() / "elsewhere", Target());
        EXPECT_EQ(file.Commit(error), GetParam().committed);
        // Both sides are booleans: the error must be file_exists when the commit is refused and
        // must not be when it succeeds.
        EXPECT_EQ(error == std::errc::file_exists, !GetParam().committed) << error.message();
    }
    const std::string before = GetParam().before;
    EXPECT_EQ(fs::is_symlink(Target()), before == "link");
    // The link case is left out because reading the target would follow the dangling link. For the
    // others an empty "before" expects "new", and "file" expects the rival's "old content".
    if (before != "link") {
        EXPECT_EQ(FileContent(Target()), before.empty() ? "new" : "old content");
    }
    EXPECT_FALSE(fs::exists(root_.Path() / "elsewhere"));
    EXPECT_EQ(FolderNames(Folder()), std::vector<std::string>{"settings.ini"});
}

INSTANTIATE_TEST_SUITE_P(Targets, AtomicFileNoReplaceTest,
                         ::testing::Values(NoReplaceCase{"FreeName", "", true},
                                           NoReplaceCase{"FileWrittenMeanwhile", "file", false},
                                           NoReplaceCase{"LinkPlantedMeanwhile", "link", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One table serves two tests. The refusal number is the same in both, but with an unnamed file it
// is expected from Commit instead of from the start of the write.
struct ReadOnlyCase {
    const char* name;
    const char* before;  // "", "writable", "readonly", "folder" or "link" (to a read-only file elsewhere)
    int refusal;         // errno of Begin, 0 when the content is written
};

class AtomicFileReadOnlyTest : public AtomicFileTest, public ::testing::WithParamInterface<ReadOnlyCase> {
protected:
    // Puts what the case names at the target; returns the file a "link" points to.
    fs::path PlaceBefore(const std::string& before) {
        if (before == "writable" || before == "readonly") WriteOld();
        // Gives mode 0404: readable by the owner and others, with no write bit for anyone.
        if (before == "readonly") fs::permissions(Target(), fs::perms::owner_read | fs::perms::others_read);
        if (before == "folder") fs::create_directory(Target());
        const fs::path elsewhere = root_.Path() / "elsewhere";
        if (before == "link") {
            std::ofstream(elsewhere) << "outside";
            // The content has to be written before the write permission goes, or the stream could
            // fail to open the file.
            fs::permissions(elsewhere, fs::perms::owner_read);
            fs::create_symlink(elsewhere, Target());
        }
        // The path is returned in every case, but a file exists there only for "link";
        // ExpectOutcome reads it only then.
        return elsewhere;
    }

    // The target after a write the case allows or refuses: the new content, or what was there, untouched; a file a
    // link pointed to is never written through it; no temporary file stays.
    void ExpectOutcome(bool written, const std::error_code& error, const fs::path& elsewhere) {
        const std::string before = GetParam().before;
        EXPECT_EQ(written, GetParam().refusal == 0) << error.message();
        // On success the refusal is 0, so this also demands that no error is left set after a
        // write that worked.
        EXPECT_EQ(error.value(), GetParam().refusal) << error.message();
        if (written) {
            EXPECT_EQ(FileContent(Target()), "new");
        } else if (before == "readonly") {
            EXPECT_EQ(FileContent(Target()), "old content");
        } else {
            // Of the refused cases only "folder" reaches this branch. symlink_status looks at the
            // entry itself, so a link to some folder would not pass for the folder that was there.
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(Target())));
        }
        // This case succeeds although the file behind the link is read-only: the link is replaced,
        // so its destination's mode does not count. Reading "outside" afterwards shows that
        // nothing was written through it.
        if (before == "link") {
            EXPECT_EQ(FileContent(elsewhere), "outside");
        }
        EXPECT_EQ(FolderNames(Folder()), std::vector<std::string>{"settings.ini"});
    }
};

TEST_P(AtomicFileReadOnlyTest, RefusesATargetNobodyMayWriteWhenAsked) {
    const fs::path elsewhere = PlaceBefore(GetParam().before);
    AtomicFileOptions options;
    options.refuseReadOnlyTarget = true;
    std::error_code error;
    const bool written = WriteFileAtomically(folder_.Get(), "settings.ini", "new", options, error);
    ExpectOutcome(written, error, elsewhere);
}

// An unnamed file makes no look at its target when it begins: the refusal comes when it is to take the name, and
// leaves the target as it was.
TEST_P(AtomicFileReadOnlyTest, AnUnnamedFileIsRefusedWhenItIsToTakeTheName) {
    const fs::path elsewhere = PlaceBefore(GetParam().before);
    AtomicFileOptions options;
    options.refuseReadOnlyTarget = true;
    options.unnamedUntilCommit = true;
    std::error_code error;
    AtomicFile file = AtomicFile::Begin(folder_.Get(), "settings.ini", options, error);
    // Holds for the ReadOnlyFile and Folder cases as well, which the named form refuses before any
    // content is written.
    ASSERT_TRUE(file.IsOpen()) << error.message();
    ASSERT_TRUE(file.Write("new", 3, error)) << error.message();
    const bool written = file.Commit(error);
    // Assigning an empty writer ends the old one, so whatever it cleans up is gone before
    // ExpectOutcome lists the folder.
    file = AtomicFile();
    ExpectOutcome(written, error, elsewhere);
}

INSTANTIATE_TEST_SUITE_P(Targets, AtomicFileReadOnlyTest,
                         ::testing::Values(ReadOnlyCase{"FreeName", "", 0},
                                           ReadOnlyCase{"WritableFile", "writable", 0},
                                           ReadOnlyCase{"ReadOnlyFile", "readonly", EACCES},
                                           ReadOnlyCase{"Folder", "folder", EISDIR},
                                           ReadOnlyCase{"LinkToAReadOnlyFileIsReplaced", "link", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file unnamed until its commit: the folder shows nothing of it while it is written, and it takes the name as
// a named one would (a free name, a replaced file, or a refusal where nothing may be replaced).
struct UnnamedCase {
    const char* label;
    bool targetExists;
    bool replaceExisting;
    bool commits;
    const char* expected;  // the target's content afterwards, null: absent
};

class AtomicFileUnnamedTest : public AtomicFileTest, public ::testing::WithParamInterface<UnnamedCase> {};

// Looks at the folder twice: before the commit, where the listing must equal the starting state,
// and after the writer is released, where only the target may remain. The empty temporary name
// confirms that the writer really worked without an entry and did not fall back to a named file.
TEST_P(AtomicFileUnnamedTest, ShowsNoEntryUntilCommittedAndTakesTheNameAsANamedOneWould) {
    const UnnamedCase& c = GetParam();
    if (c.targetExists) std::ofstream(Folder() / "target") << "old";
    // Only the mode is given here; the remaining options keep their defaults until they are set
    // below.
    AtomicFileOptions options{0640};
    options.unnamedUntilCommit = true;
    options.replaceExisting = c.replaceExisting;
    std::error_code error;
    AtomicFile file = AtomicFile::Begin(folder_.Get(), "target", options, error);
    ASSERT_TRUE(file.IsOpen()) << error.message();
    ASSERT_TRUE(file.Write("new content", 11, error)) << error.message();
    EXPECT_TRUE(file.TemporaryName().empty());
    EXPECT_EQ(FolderNames(Folder()), c.targetExists ? std::vector<std::string>{"target"} : std::vector<std::string>{});
    const bool committed = file.Commit(error);
    EXPECT_EQ(committed, c.commits) << error.message();
    if (!c.commits) {
        EXPECT_EQ(error, std::errc::file_exists);
    }
    // Releases the writer before the listing, so that a refused commit is also shown to leave no
    // entry of its own.
    file = AtomicFile();
    if (c.expected == nullptr) {
        EXPECT_TRUE(FolderNames(Folder()).empty());
    } else {
        EXPECT_EQ(FolderNames(Folder()), std::vector<std::string>{"target"});
        EXPECT_EQ(FileContent(Folder() / "target"), c.expected);
    }
    // A refused commit leaves the file the test made itself, whose mode comes from the umask of
    // the run, so 0640 is expected only after a commit.
    if (c.commits) {
        EXPECT_EQ(fs::status(Folder() / "target").permissions(), fs::perms(0640));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AtomicFileUnnamedTest,
    ::testing::Values(UnnamedCase{"freeName", false, true, true, "new content"},
                      UnnamedCase{"freeNameNoReplace", false, false, true, "new content"},
                      UnnamedCase{"replacesAnExistingFile", true, true, true, "new content"},
                      UnnamedCase{"refusesWhereNothingMayBeReplaced", true, false, false, "old"}),
    [](const ::testing::TestParamInfo<UnnamedCase>& info) { return std::string(info.param.label); });

// An unnamed file is made with the mode it asks for; only where the umask took bits away is the mode set again.
struct BornModeCase {
    const char* name;
    mode_t umask;
    mode_t mode;
    std::uint64_t modeChanges;
};

class AtomicFileBornModeTest : public AtomicFileTest, public ::testing::WithParamInterface<BornModeCase> {};

// Checks the cost as well as the result: the final mode must be exact, and the number of separate
// mode changes must match the case. The mode alone would not reveal a needless second step.
TEST_P(AtomicFileBornModeTest, AnUnnamedFileHasExactlyItsModeAndIsChangedOnlyWhereTheUmaskTookBits) {
    AtomicFileOptions options{GetParam().mode};
    options.unnamedUntilCommit = true;
    const mode_t previous = ::umask(GetParam().umask);
    // The counter is compared with its earlier value, so mode changes made by previous tests in
    // the same process do not matter.
    const std::uint64_t before = AtomicFileModeChangesMade();
    std::error_code error;
    const bool written = WriteFileAtomically(folder_.Get(), "settings.ini", "new", options, error);
    const std::uint64_t changes = AtomicFileModeChangesMade() - before;
    ::umask(previous);
    ASSERT_TRUE(written) << error.message();
    EXPECT_EQ(LinkStatus(Target()).st_mode & 07777, GetParam().mode);
    EXPECT_EQ(changes, GetParam().modeChanges);
}

// With umask 022, 0644 and 0755 lose nothing and need no change. With 077, 0644 would be born as
// 0600, so one change follows. 04755 loses nothing to 022 either, yet one change is expected,
// because the set-id bit is applied after creation.
INSTANTIATE_TEST_SUITE_P(Modes, AtomicFileBornModeTest,
                         ::testing::Values(BornModeCase{"UmaskLeavesTheBits", 022, 0644, 0},
                                           BornModeCase{"ExecutableUmaskLeavesTheBits", 022, 0755, 0},
                                           BornModeCase{"UmaskTakesBits", 077, 0644, 1},
                                           BornModeCase{"SetIdBitsAreSetAfterwards", 022, 04755, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the named writer that gives up: the folder started empty, so any entry found
// after the block came from the writer.
TEST_F(AtomicFileTest, AnUnnamedWriterThatDoesNotCommitLeavesNothing) {
    AtomicFileOptions options{0644};
    options.unnamedUntilCommit = true;
    std::error_code error;
    {
        AtomicFile file = AtomicFile::Begin(folder_.Get(), "never", options, error);
        ASSERT_TRUE(file.IsOpen()) << error.message();
        ASSERT_TRUE(file.Write("lost", 4, error)) << error.message();
    }
    EXPECT_TRUE(FolderNames(Folder()).empty());
}

// The name is resolved relative to the open folder, so an empty name, the two dot entries or a
// slash would point at the folder itself or at some other one. Begin refuses them with EINVAL and
// returns a writer that is not open.
TEST_F(AtomicFileTest, RefusesNamesThatAreNotOneComponent) {
    for (const char* name : {"", ".", "..", "a/b"}) {
        std::error_code error;
        EXPECT_FALSE(AtomicFile::Begin(folder_.Get(), name, {0644}, error).IsOpen()) << name;
        EXPECT_EQ(error.value(), EINVAL) << name;
    }
}

TEST_F(AtomicFileTest, TemporaryNamesAreRecognisedOnlyForTheirTarget) {
    // The accepted form is a dot, the target's name, ".tmp-" and sixteen hexadecimal digits. The
    // refusals below each break one part of it: another target, fifteen digits, a "g" among the
    // digits, and the bare target name.
    EXPECT_TRUE(IsAtomicFileTemporary(".a.ini.tmp-0123456789abcdef", "a.ini"));
    EXPECT_FALSE(IsAtomicFileTemporary(".a.ini.tmp-0123456789abcdef", "b.ini"));
    EXPECT_FALSE(IsAtomicFileTemporary(".a.ini.tmp-0123456789abcde", "a.ini"));
    EXPECT_FALSE(IsAtomicFileTemporary(".a.ini.tmp-0123456789abcdeg", "a.ini"));
    EXPECT_FALSE(IsAtomicFileTemporary("a.ini", "a.ini"));
    // A name too long for the suffix still gets a temporary name within the file-name limit.
    const std::string longName(250, 'n');
    std::error_code error;
    AtomicFile file = AtomicFile::Begin(folder_.Get(), longName, {0644}, error);
    ASSERT_TRUE(file.IsOpen()) << error.message();
    EXPECT_LE(file.TemporaryName().size(), 255u);
    EXPECT_TRUE(IsAtomicFileTemporary(file.TemporaryName(), longName));
}

// Two writers of one target overlap here. The second runs from start to commit while the first
// still holds its temporary file, and neither that write nor the explicit clean-up may remove it;
// otherwise the first commit would fail. The later commit wins, so "first" is the final content.
TEST_F(AtomicFileTest, ALiveWritersTemporaryIsNotTakenForAStaleOne) {
    WriteOld();
    std::error_code error;
    AtomicFile first = AtomicFile::Begin(folder_.Get(), "settings.ini", {0644}, error);
    ASSERT_TRUE(first.IsOpen());
    ASSERT_TRUE(WriteFileAtomically(folder_.Get(), "settings.ini", "second", {0644}, error)) << error.message();
    // The return value counts the files removed, and zero means the live temporary was left alone.
    EXPECT_EQ(RemoveStaleAtomicFileTemporaries(folder_.Get(), "settings.ini"), 0u);
    ASSERT_TRUE(first.Write("first", 5, error));
    ASSERT_TRUE(first.Commit(error)) << error.message();
    EXPECT_EQ(FileContent(Target()), "first");
    EXPECT_EQ(FolderNames(Folder()), std::vector<std::string>{"settings.ini"});
}

// A writer process killed at a stop: the target is exactly the old content, the temporary file it leaves is
// recognisable, and the next writer of the target removes it.
struct CrashCase {
    const char* name;
    const char* stop;
};

class AtomicFileCrashTest : public AtomicFileTest, public ::testing::WithParamInterface<CrashCase> {};

// The child gets the folder, the name, the content and the stop as arguments, reports "stopped" on
// its output, and is killed there. The test then reads the folder as the dead writer left it, and
// finally writes once more to see the leftover cleared.
TEST_P(AtomicFileCrashTest, AKilledWriterLeavesTheOldFileWhole) {
    WriteOld();
    // The 65536 bytes travel as a single argument, which stays below Linux's usual limit of 128
    // KiB for one argument.
    const std::string fresh(64 * 1024, 'N');
    testing::TestPipe input;
    testing::TestPipe output;
    ProcessOptions options;
    options.arguments = {Folder().string(), "settings.ini", fresh, GetParam().stop};
    // Nothing is written to this pipe, and the test keeps its write end open, so a child reading
    // its input waits instead of seeing the end.
    options.stdinFd = input.read.Get();
    options.stdoutFd = output.write.Get();
    std::error_code error;
    Process child = Process::Start(testing::TestProgram("atomic_file_writer"), options, error);
    ASSERT_TRUE(child.IsValid()) << error.message();
    // Closes the test's copies of the ends the child uses. With the write end of the output still
    // open here, a child that died early would not show as the end of the stream, and the poll
    // would run to its full bound.
    input.read.Reset();
    output.write.Reset();

    pollfd ready{output.read.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, kChildBoundMs), 1);
    // Zero-filled and read to one byte less than its size, so the answer is terminated however
    // much arrives.
    char answer[16] = {};
    ASSERT_GT(::read(output.read.Get(), answer, sizeof answer - 1), 0);
    EXPECT_STREQ(answer, "stopped\n");
    ASSERT_TRUE(child.Terminate());
    // Waiting confirms that the process is gone, and that SIGKILL ended it, before the folder is
    // examined; no destructor in the child had a chance to tidy up.
    EXPECT_EQ(child.Wait(std::chrono::milliseconds(kChildBoundMs)).signal, SIGKILL);

    EXPECT_EQ(FileContent(Target()), "old content");
    const std::vector<std::string> names = FolderNames(Folder());
    ASSERT_EQ(names.size(), 2u);
    // Takes whichever of the two names is not the target, so the order of the listing does not
    // matter.
    const std::string& temporary = names[0] == "settings.ini" ? names[1] : names[0];
    EXPECT_TRUE(IsAtomicFileTemporary(temporary, "settings.ini")) << temporary;

    // An ordinary write is enough to clear the dead writer's file: the listing goes from two names
    // back to one without an explicit clean-up call.
    ASSERT_TRUE(WriteFileAtomically(folder_.Get(), "settings.ini", "next", {0644}, error)) << error.message();
    EXPECT_EQ(FileContent(Target()), "next");
    EXPECT_EQ(FolderNames(Folder()), std::vector<std::string>{"settings.ini"});
}

// Both stops lie before the rename, one with the content written and one with it synced as well,
// so the old content is expected in both.
INSTANTIATE_TEST_SUITE_P(Stops, AtomicFileCrashTest,
                         ::testing::Values(CrashCase{"MidWrite", "written"},
                                           CrashCase{"BetweenFlushAndRename", "synced"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs the same program as the crash test with the stop "none", so it reaches its commit. This
// shows that the old content seen after a kill is due to the kill and not to a program that cannot
// commit.
TEST_F(AtomicFileTest, AWriterProcessThatCommitsLeavesTheNewFileWhole) {
    WriteOld();
    const std::string fresh(64 * 1024, 'N');
    ProcessOptions options;
    options.arguments = {Folder().string(), "settings.ini", fresh, "none"};
    std::error_code error;
    Process child = Process::Start(testing::TestProgram("atomic_file_writer"), options, error);
    ASSERT_TRUE(child.IsValid()) << error.message();
    const ProcessWaitResult result = child.Wait(std::chrono::milliseconds(kChildBoundMs));
    ASSERT_EQ(result.status, ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(FileContent(Target()), fresh);
    EXPECT_EQ(FolderNames(Folder()), std::vector<std::string>{"settings.ini"});
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// expectedError is an errno number. Where it is not 0, the test ends after checking the failure,
// without a commit.
struct CopyCase {
    const char* name;
    std::size_t sourceSize;
    std::uint64_t offset;
    std::uint64_t size;
    bool otherFileSystem;  // the source on tmpfs: the kernel will not copy across, the buffer does
    int expectedError;     // 0 = copied
};

class AtomicFileWriteFromTest : public atomic_file_test_support::DataFolderTest,
                                public ::testing::WithParamInterface<CopyCase> {};

// Content copied from another file lands byte for byte after what was written before; a source shorter than the
// range asked for fails and the target keeps what it had.
TEST_P(AtomicFileWriteFromTest, AppendsTheRangeOfTheSourceOrFailsWhenItEndsEarly) {
    const CopyCase& c = GetParam();
    fs::path sourceFolder = Folder();
    std::optional<fs::path> shared;
    if (c.otherFileSystem) {
        struct stat shm {};
        struct stat data {};
        // Comparing device numbers makes sure that the two folders really lie on different file
        // systems. On a shared one the case would pass without testing the copy across, so it is
        // skipped.
        if (::stat("/dev/shm", &shm) != 0 || ::stat(Folder().c_str(), &data) != 0 || shm.st_dev == data.st_dev) {
            GTEST_SKIP() << "no tmpfs at /dev/shm apart from the test's file system";
        }
        // A writable array and not a pointer to a literal, because mkdtemp replaces the X
        // characters in place.
        char pattern[] = "/dev/shm/qdx-copy-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        shared = sourceFolder = pattern;
    }
    std::string content(c.sourceSize, '\0');
    // Steps seven letters at a time: a, h, o, v, c and so on. As 7 and 26 share no factor, the
    // pattern repeats only after 26 bytes, so a copy that is off by a few bytes shows in the
    // comparison.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
    std::ofstream(sourceFolder / "source.bin", std::ios::binary) << content;
    const UniqueFd source(::open((sourceFolder / "source.bin").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(source);

    std::error_code error;
    AtomicFile file = AtomicFile::Begin(folder_.Get(), "copy.bin", {0644}, error);
    ASSERT_TRUE(file.IsOpen()) << error.message();
    // Puts five bytes in front, so a copy that started at the beginning of the file instead of
    // after earlier writes would overwrite them.
    ASSERT_TRUE(file.Write("head:", 5, error));
    const bool copied = file.WriteFrom(source.Get(), c.offset, c.size, error);
    // The source folder outside the test's root is removed here, before the checks that can return
    // early; the copy has already finished.
    if (shared) fs::remove_all(*shared);
    if (c.expectedError != 0) {
        EXPECT_FALSE(copied);
        EXPECT_EQ(error.value(), c.expectedError) << error.message();
        return;
    }
    ASSERT_TRUE(copied) << error.message();
    ASSERT_TRUE(file.Commit(error)) << error.message();
    EXPECT_EQ(FileContent(Folder() / "copy.bin"), "head:" + content.substr(c.offset, c.size));
}

// AcrossFileSystems ends exactly at the end of its source: 7 + 204796 = 204803 bytes. The failing
// cases ask for slightly too much: 101 of 100 bytes, and 102400 where only 102390 follow the
// offset. Middle leaves bytes uncopied on both sides of its range, and sizes such as 4099 avoid
// whole blocks.
INSTANTIATE_TEST_SUITE_P(
    Ranges, AtomicFileWriteFromTest,
    ::testing::Values(CopyCase{"Empty", 0, 0, 0, false, 0}, CopyCase{"Whole", 4099, 0, 4099, false, 0},
                      CopyCase{"Middle", 3 * 1024 * 1024 + 11, 1000, 2 * 1024 * 1024 + 5, false, 0},
                      CopyCase{"AcrossFileSystems", 200 * 1024 + 3, 7, 200 * 1024 - 4, true, 0},
                      CopyCase{"SourceEndsEarly", 100, 0, 101, false, EIO},
                      CopyCase{"SourceEndsEarlyAcrossFileSystems", 100 * 1024, 10, 100 * 1024, true, EIO}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform
