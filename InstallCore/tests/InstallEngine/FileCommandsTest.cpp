/*
 * Runs the folder, copy, delete and removal-marking commands as scripts against a real file tree,
 * then checks the result, the files left on disk, the log lines, the errors reported to the
 * installer and the list of pending deletes. FileCommands lays down a new tree for each test, and
 * the parameterized fixtures add tables of cases to it. Planted links all point to or into one
 * empty folder, so anything found there shows that a command followed a link. Tests that change
 * state of the whole process, such as the current folder or the folder-check hook, restore it
 * before they check results.
 */
#include "InstallCore/src/InstallEngine/CopyDirCommand.h"
#include "InstallCore/src/InstallEngine/CopyFileCommand.h"
#include "InstallCore/src/InstallEngine/CreateDirCommand.h"
#include "InstallCore/src/InstallEngine/DeleteDirCommand.h"
#include "InstallCore/src/InstallEngine/MarkPathForRemovalCommand.h"
#include "InstallCore/tests/InstallEngine/InstallEngineTestSupport.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/pendingdelete/PendingDelete.h"
#include "platform/processlist/CurrentDirectory.h"
#include "platform/testing/BindMount.h"
#include "platform/testing/ImmutableFile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace InstallCore::testing::file_commands_test {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as empty text, so comparing with non-empty
// content also proves that the file exists. Links are followed.
std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reports a failed read with EXPECT, since gtest's ASSERT macros cannot be used in a function that
// returns a value.
std::vector<fs::path> PendingDeletes() {
    std::vector<fs::path> entries;
    int error = 0;
    EXPECT_TRUE(platform::ReadPendingDeletes(entries, error)) << error;
    return entries;
}

// Every case starts from the same tree below the machine root R:
//   R/src/a.txt ("a"), R/src/run.sh (mode 0755), R/src/sub/b.txt ("b"), R/existing/ (empty folder),
//   R/taken/a.txt ("old"), R/outside/ (empty: what a planted link leads to),
//   R/linked -> R/outside, R/existing/trap -> R/outside, R/dangling -> R/outside/created.
// Paths in `commands` and `expectations` name R as "$".
class FileCommands : public InstallEngineTest {
protected:
    void SetUp() override {
        InstallEngineTest::SetUp();
        WriteFile("src/a.txt", "a");
        WriteFile("src/sub/b.txt", "b");
        // The mode is set explicitly because the one a new file gets depends on the umask.
        fs::permissions(WriteFile("src/run.sh", "#!/bin/sh\n"), fs::perms(0755));
        WriteFile("taken/a.txt", "old");
        fs::create_directories(Root() / "existing");
        fs::create_directories(Root() / "outside");
        fs::create_directory_symlink(Root() / "outside", Root() / "linked");
        // Lies inside an otherwise ordinary folder, so copying to it and deleting its parent both
        // meet a link below the top level.
        fs::create_directory_symlink(Root() / "outside", Root() / "existing/trap");
        // The target is left uncreated: a command that wrote through this link would make
        // outside/created, and OutsideIsEmpty would notice.
        fs::create_symlink(Root() / "outside/created", Root() / "dangling");
    }

    // Text without "$" comes back unchanged, so relative paths and bracketed tokens reach the
    // engine as written. The search continues behind the inserted root and does not look at it
    // again.
    std::string At(std::string text) const {
        const std::string root = Root().string();
        for (std::size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at + root.size())) {
            text.replace(at, 1, root);
        }
        return text;
    }

    // Throws when the folder itself is gone, so a command that deleted it through a link fails the
    // test as well.
    bool OutsideIsEmpty() const { return fs::is_empty(Root() / "outside"); }
};

struct CommandCase {
    const char* name;
    std::string command;           // one command element, R as "$"
    bool result;
    // Split at the first "=", so the path cannot contain one. An entry without "=" checks
    // existence only, as "$/existing/run.sh" does.
    std::vector<std::string> files;    // "path=content" that must exist afterwards
    std::vector<std::string> missing;  // paths that must not exist afterwards
    std::string logged;            // a line the command must log ("" for none), R as "$"
};

class FileCommandTable : public FileCommands, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(FileCommandTable, DoesItsWorkWithoutFollowingPlantedLinks) {
    const CommandCase& c = GetParam();
    // Sets `base` ahead of the command, so a case can write the root in two ways: "$" is replaced
    // here before the script runs, while "[base]" is left for the engine to substitute.
    EXPECT_EQ(RunCommands("<SETVAR Key=\"base\" Value=\"" + Root().string() + "\"/>" + At(c.command)), c.result);
    for (const std::string& file : c.files) {
        const std::size_t equals = file.find('=');
        const fs::path path = At(file.substr(0, equals));
        if (equals == std::string::npos) {
            EXPECT_TRUE(fs::exists(path)) << path;
        } else {
            EXPECT_EQ(Read(path), file.substr(equals + 1)) << path;
        }
    }
    for (const std::string& path : c.missing) {
        // Looks at the entry itself. A plain exists() follows links and would call a dangling one
        // absent although it is still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(At(path)))) << At(path);
    }
    if (!c.logged.empty()) {
        EXPECT_TRUE(Logged(At(c.logged))) << At(c.logged);
    }
    // Holds for successful commands too: none of the tables has a case that may put something
    // behind a link.
    EXPECT_TRUE(OutsideIsEmpty());
}

// Whatever already bears the final name counts as success, even a file or a dangling link, and it
// stays as it was. Parts on the way are stricter: a link there fails with the system's text for a
// link that was not followed, a file with "Not a directory". In "$\\made\\here\\" each pair is one
// backslash, and the trailing separator adds no further folder.
INSTANTIATE_TEST_SUITE_P(
    CreateDir, FileCommandTable,
    ::testing::Values(
        CommandCase{"MakesMissingParents", "<CREATEDIR DestDir=\"[base]/opt/a/b\"/>", true, {"$/opt/a/b"}, {}, ""},
        CommandCase{"ExistingFolderSucceeds", "<CREATEDIR DestDir=\"$/existing\"/>", true, {"$/existing"}, {}, ""},
        CommandCase{"ExistingFileCountsAsThere", "<CREATEDIR DestDir=\"$/src/a.txt\"/>", true, {"$/src/a.txt=a"},
                    {}, ""},
        CommandCase{"ExistingLinkCountsAsThere", "<CREATEDIR DestDir=\"$/dangling\"/>", true, {},
                    {"$/outside/created"}, ""},
        CommandCase{"BackslashesAreSeparators", "<CREATEDIR DestDir=\"$\\made\\here\\\"/>", true, {"$/made/here"}, {},
                    ""},
        CommandCase{"MissingAttribute", "<CREATEDIR Dest=\"$/x\"/>", false, {}, {"$/x"},
                    "Unable to read DestDir attribute of CREATEDIR command"},
        CommandCase{"LinkOnTheWayIsRefused", "<CREATEDIR DestDir=\"$/linked/made\"/>", false, {}, {},
                    "Unable to create destination directory $/linked/made. Error: Too many levels of symbolic links"},
        CommandCase{"FileOnTheWayIsRefused", "<CREATEDIR DestDir=\"$/src/a.txt/x\"/>", false, {"$/src/a.txt=a"}, {},
                    "Unable to create destination directory $/src/a.txt/x. Error: Not a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// DestFile may name an existing folder, in which case the file keeps its own name: "$/existing"
// yields "$/existing/a.txt". A link to a folder is not accepted in that role. A taken name fails
// and keeps its old content. DeleteFile acts on the exact text "TRUE"; with "true" the copy still
// succeeds but the source stays.
INSTANTIATE_TEST_SUITE_P(
    CopyFile, FileCommandTable,
    ::testing::Values(
        CommandCase{"CopiesOneFile", "<COPYFILE SourceFile=\"[base]/src/a.txt\" DestFile=\"$/existing/c.txt\"/>", true,
                    {"$/existing/c.txt=a", "$/src/a.txt=a"}, {}, ""},
        CommandCase{"IntoAFolderUnderItsOwnName", "<COPYFILE SourceFile=\"$/src/a.txt\" DestFile=\"$/existing\"/>",
                    true, {"$/existing/a.txt=a"}, {}, ""},
        CommandCase{"DeleteFileRemovesTheSource",
                    "<COPYFILE SourceFile=\"$/src/a.txt\" DestFile=\"$/existing/c.txt\" DeleteFile=\"TRUE\"/>", true,
                    {"$/existing/c.txt=a"}, {"$/src/a.txt"}, ""},
        CommandCase{"LowerCaseTrueKeepsTheSource",
                    "<COPYFILE SourceFile=\"$/src/a.txt\" DestFile=\"$/existing/c.txt\" DeleteFile=\"true\"/>", true,
                    {"$/existing/c.txt=a", "$/src/a.txt=a"}, {}, ""},
        CommandCase{"ExistingFileIsNotReplaced", "<COPYFILE SourceFile=\"$/src/a.txt\" DestFile=\"$/taken/a.txt\"/>",
                    false, {"$/taken/a.txt=old", "$/src/a.txt=a"}, {},
                    "Unable to create copy files, source file: $/src/a.txt, destination file: $/taken/a.txt. Error: "
                    "File exists"},
        CommandCase{"DanglingLinkIsNotWrittenThrough",
                    "<COPYFILE SourceFile=\"$/src/a.txt\" DestFile=\"$/dangling\"/>", false, {}, {"$/outside/created"},
                    ""},
        CommandCase{"LinkedFolderIsNotEntered", "<COPYFILE SourceFile=\"$/src/a.txt\" DestFile=\"$/linked/c.txt\"/>",
                    false, {}, {}, ""},
        CommandCase{"LinkInsideADestinationFolderIsNotEntered",
                    "<COPYFILE SourceFile=\"$/src/a.txt\" DestFile=\"$/existing/trap\"/>", false, {}, {}, ""},
        CommandCase{"LinkAsSourceIsNotRead", "<COPYFILE SourceFile=\"$/dangling\" DestFile=\"$/existing/c\"/>", false,
                    {}, {"$/existing/c"}, ""},
        CommandCase{"MissingSource", "<COPYFILE SourceFile=\"$/src/none\" DestFile=\"$/existing/c\"/>", false, {},
                    {"$/existing/c"},
                    "Unable to create copy files, source file: $/src/none, destination file: $/existing/c. Error: No "
                    "such file or directory"},
        CommandCase{"NamesOutsideAscii", "<COPYFILE SourceFile=\"$/src/a.txt\" DestFile=\"$/existing/Grüße 1.txt\"/>",
                    true, {"$/existing/Grüße 1.txt=a"}, {}, ""},
        CommandCase{"MissingAttribute", "<COPYFILE SourceFile=\"$/src/a.txt\"/>", false, {}, {},
                    "Unable to read Source and/or DestFile attribute of COPYFILE command"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a Recursive attribute the whole tree is copied and missing destination folders are made.
// With "FALSE" the destination must exist already, subfolders are skipped, and DeleteSource
// removes just the top-level files, so src/sub/b.txt survives. A file already present at the
// destination fails the copy and is not overwritten.
INSTANTIATE_TEST_SUITE_P(
    CopyDir, FileCommandTable,
    ::testing::Values(
        CommandCase{"CopiesTheTreeAndMakesTheDestination", "<COPYDIR Source=\"[base]/src\" Dest=\"$/opt/app\"/>", true,
                    {"$/opt/app/a.txt=a", "$/opt/app/sub/b.txt=b", "$/src/a.txt=a"}, {}, ""},
        CommandCase{"NotRecursiveCopiesTopLevelFiles",
                    "<COPYDIR Source=\"$/src\" Dest=\"$/existing\" Recursive=\"FALSE\"/>", true,
                    {"$/existing/a.txt=a", "$/existing/run.sh"}, {"$/existing/sub"}, ""},
        CommandCase{"NotRecursiveNeedsTheDestination",
                    "<COPYDIR Source=\"$/src\" Dest=\"$/opt/none\" Recursive=\"FALSE\"/>", false, {}, {"$/opt/none"},
                    "Unable to copy directory files, source: $/src, dest: $/opt/none."},
        CommandCase{"DeleteSourceRemovesTheTree",
                    "<COPYDIR Source=\"$/src\" Dest=\"$/opt/app\" DeleteSource=\"TRUE\"/>", true,
                    {"$/opt/app/sub/b.txt=b"}, {"$/src"}, ""},
        CommandCase{"NotRecursiveDeleteSourceRemovesTopLevelFiles",
                    "<COPYDIR Source=\"$/src\" Dest=\"$/existing\" Recursive=\"FALSE\" DeleteSource=\"TRUE\"/>", true,
                    {"$/existing/a.txt=a", "$/src/sub/b.txt=b"}, {"$/src/a.txt", "$/src/run.sh"}, ""},
        CommandCase{"ExistingFileFailsTheCopy", "<COPYDIR Source=\"$/src\" Dest=\"$/taken\"/>", false,
                    {"$/taken/a.txt=old"}, {}, "Unable to create copy directories, source: $/src, dest: $/taken"},
        CommandCase{"LinkedDestinationIsNotEntered", "<COPYDIR Source=\"$/src\" Dest=\"$/linked\"/>", false, {}, {},
                    ""},
        CommandCase{"MissingAttribute", "<COPYDIR Source=\"$/src\"/>", false, {}, {},
                    "Unable to read Source and/or Dest attribute of COPYDIR command"}),
    [](const auto& info) { return std::string(info.param.name); });

// Deleting "$/existing" meets the trap link inside it, and deleting "$/linked" starts at a link.
// Both times the link goes and the folder it points to stays, which the "$/outside" entries
// confirm.
INSTANTIATE_TEST_SUITE_P(
    DeleteDir, FileCommandTable,
    ::testing::Values(
        CommandCase{"DeletesTheTree", "<DELETEDIR Dir=\"[base]/src\"/>", true, {}, {"$/src"}, "Delete dir: $/src"},
        CommandCase{"LinksGoAsLinks", "<DELETEDIR Dir=\"$/existing\"/>", true, {"$/outside"}, {"$/existing"}, ""},
        CommandCase{"LinkedFolderLosesOnlyTheLink", "<DELETEDIR Dir=\"$/linked\"/>", true, {"$/outside"},
                    {"$/linked"}, ""},
        CommandCase{"MissingAttribute", "<DELETEDIR Folder=\"$/src\"/>", false, {"$/src/a.txt=a"}, {},
                    "Unable to read Source attribute of DELETEDIR command"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file command that fails the script tells the installer its system error as a Win32 code, so the failure record
// does not read "error=0".
struct ReportedFailureCase {
    const char* name;
    std::string command;  // R as "$"
    // The command's element name as the installer receives it.
    std::wstring reported;
    std::int32_t code;
};

// Shares the tree of FileCommands, so codes can be provoked with paths that the command tables
// also use.
class ReportedFailure : public FileCommands, public ::testing::WithParamInterface<ReportedFailureCase> {};

TEST_P(ReportedFailure, ReachesTheInstallerWithTheSystemError) {
    const ReportedFailureCase& c = GetParam();
    EXPECT_FALSE(RunCommands(At(c.command)));
    // ASSERT, because the next line takes element 0 and would read past the end of an empty list.
    // Exactly one report is expected for one failed command.
    ASSERT_EQ(notify_->instructionErrors.size(), 1u);
    const RecordingNotify::InstructionError& report = notify_->instructionErrors[0];
    EXPECT_EQ(report.command, c.reported);
    EXPECT_EQ(report.code, c.code);
    EXPECT_FALSE(report.ignorable);
    EXPECT_FALSE(report.attributes.empty());
}

// The code follows the cause rather than the command: a taken name gives 183 from COPYDIR and
// COPYFILE alike, a missing path 2 from COPYFILE and MARKPATHFORREMOVAL. DELETEDIR needs
// IgnoreError="FALSE" here, since it otherwise passes over its failure and the script would
// succeed.
INSTANTIATE_TEST_SUITE_P(
    FileCommands, ReportedFailure,
    ::testing::Values(
        // A file where a folder belongs: "not a folder" (267), which the failure screen names as such.
        ReportedFailureCase{"CopyDirOntoAFile", "<COPYDIR Source=\"$/src\" Dest=\"$/src/a.txt\"/>", L"COPYDIR", 267},
        ReportedFailureCase{"CopyDirOntoATakenName", "<COPYDIR Source=\"$/src\" Dest=\"$/taken\"/>", L"COPYDIR", 183},
        ReportedFailureCase{"CopyFileOntoAnExistingFile",
                            "<COPYFILE SourceFile=\"$/src/a.txt\" DestFile=\"$/taken/a.txt\"/>", L"COPYFILE", 183},
        ReportedFailureCase{"CopyFileOfAMissingSource",
                            "<COPYFILE SourceFile=\"$/src/none\" DestFile=\"$/existing/c\"/>", L"COPYFILE", 2},
        ReportedFailureCase{"CreateDirThroughAFile", "<CREATEDIR DestDir=\"$/src/a.txt/x\"/>", L"CREATEDIR", 267},
        ReportedFailureCase{"DeleteDirOfAFileNotIgnored", "<DELETEDIR Dir=\"$/taken/a.txt\" IgnoreError=\"FALSE\"/>",
                            L"DELETEDIR", 31},
        ReportedFailureCase{"MarkPathForRemovalOfAMissingPath", "<MARKPATHFORREMOVAL Path=\"$/src/none\"/>",
                            L"MARKPATHFORREMOVAL", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A product file something is mounted at can be neither deleted nor replaced: whichever command meets it reports
// the file in use (32), the code any road gives a busy name.
struct BusyNameCase {
    const char* name;
    std::string commands;  // R as "$"; R/opt/app/a.txt is the busy name
    std::wstring reported;
};

// Needs root and a place where mounts are allowed; otherwise the test is skipped and not failed.
class BusyName : public FileCommands, public ::testing::WithParamInterface<BusyNameCase> {};

TEST_P(BusyName, IsReportedAsAFileInUse) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const fs::path busy = WriteFile("opt/app/a.txt", "installed");
    const fs::path held = WriteFile("held.txt", "held");
    // A named local, so the object lives to the end of the test. While the mount stands, the name
    // shows "held" instead of the "installed" text below it.
    platform::testing::BindMount mount(held, busy);
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount here: " << std::strerror(mount.Error());

    EXPECT_FALSE(RunCommands(At(GetParam().commands)));
    ASSERT_EQ(notify_->instructionErrors.size(), 1u);
    EXPECT_EQ(notify_->instructionErrors[0].command, GetParam().reported);
    EXPECT_EQ(notify_->instructionErrors[0].code, 32);
    // Reading "held" proves that the mount is still in place and that neither the deletion nor the
    // copy got through to the name; a finished copy would read "a".
    EXPECT_EQ(Read(busy), "held");
}

// In the first case DELETEDIR also fails on the mounted file, but without IgnoreError="FALSE" that
// is passed over. COPYDIR is therefore the only command in the report, and the single entry the
// test asks for is its own.
INSTANTIATE_TEST_SUITE_P(
    FileCommands, BusyName,
    ::testing::Values(
        // What the product's script does: the folder is deleted (what cannot go is passed over), then copied anew.
        BusyNameCase{"DeletedThenCopiedOver",
                     "<DELETEDIR Dir=\"$/opt/app\"/><COPYDIR Source=\"$/src\" Dest=\"$/opt/app\"/>", L"COPYDIR"},
        BusyNameCase{"CopiedOnto", "<COPYFILE SourceFile=\"$/src/a.txt\" DestFile=\"$/opt/app/a.txt\"/>",
                     L"COPYFILE"}),
    [](const auto& info) { return std::string(info.param.name); });

// A top-level source file that cannot be deleted after its copy is named with its folder and the error's text; the
// other files still go.
TEST_F(FileCommands, ASourceFileThatCannotBeDeletedIsNamedWithItsFolderAndTheErrorsText) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const fs::path held = WriteFile("held.txt", "held");
    // Mounting over the source keeps it readable but undeletable, so the copy works and the
    // deletion after it fails. What gets copied is the mounted text, hence "held" at the end and
    // not "a".
    platform::testing::BindMount mount(held, Root() / "src/a.txt");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount here: " << std::strerror(mount.Error());

    EXPECT_FALSE(RunCommands(
        At("<COPYDIR Source=\"$/src\" Dest=\"$/existing\" Recursive=\"FALSE\" DeleteSource=\"TRUE\"/>")));

    EXPECT_TRUE(Logged(At("Unable to delete file: $/src/a.txt in source dir: $/src, Error: Device or resource busy")));
    // A second line sums up the failed deletion for the whole source folder, after the one that
    // names the file.
    EXPECT_TRUE(Logged(At("Unable to delete directory files, source: $/src.")));
    EXPECT_FALSE(fs::exists(Root() / "src/run.sh"));
    EXPECT_EQ(Read(Root() / "existing/a.txt"), "held");
}

// Neither success nor an ignored failure (a folder to delete that is not there, as a fresh installation meets it)
// reports anything.
TEST_F(FileCommands, CommandsThatSucceedOrAreIgnoredReportNothing) {
    // The steps build on each other: COPYDIR makes the opt/app that the first DELETEDIR removes.
    // The last two commands fail by themselves. DELETEDIR ignores a missing folder by default,
    // while MARKPATHFORREMOVAL has to be told with IgnoreError="TRUE".
    ASSERT_TRUE(RunCommands(At("<CREATEDIR DestDir=\"$/opt/a\"/><COPYDIR Source=\"$/src\" Dest=\"$/opt/app\"/>"
                               "<COPYFILE SourceFile=\"$/src/a.txt\" DestFile=\"$/existing/c.txt\"/>"
                               "<DELETEDIR Dir=\"$/opt/app\"/><MARKPATHFORREMOVAL Path=\"$/src/a.txt\"/>"
                               "<DELETEDIR Dir=\"$/opt/none\"/>"
                               "<MARKPATHFORREMOVAL Path=\"$/src/none\" IgnoreError=\"TRUE\"/>")));
    EXPECT_TRUE(notify_->instructionErrors.empty());
}

TEST_F(FileCommands, CopiedFilesKeepTheirPermissions) {
    ASSERT_TRUE(RunCommands(At("<COPYDIR Source=\"$/src\" Dest=\"$/opt/app\"/>")));
    // The mask keeps the nine permission bits. The script has an exact expected mode, while a.txt
    // is compared with its source because its mode depends on the umask.
    EXPECT_EQ(fs::status(Root() / "opt/app/run.sh").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(Root() / "opt/app/a.txt").permissions() & fs::perms::all,
              fs::status(Root() / "src/a.txt").permissions() & fs::perms::all);
}

// 04755 is 0755 plus the set-user-ID bit. The comparison is made without the mask used in the
// previous test, because perms::all would hide exactly the bit in question.
TEST_F(FileCommands, SetIdBitsDoNotCarryOver) {
    fs::permissions(Root() / "src/run.sh", fs::perms(04755));
    ASSERT_TRUE(RunCommands(At("<COPYFILE SourceFile=\"$/src/run.sh\" DestFile=\"$/existing/run.sh\"/>")));
    EXPECT_EQ(fs::status(Root() / "existing/run.sh").permissions(), fs::perms(0755));
}

// A folder that others may change could have its entries swapped at any time: nothing is made or written in it.
TEST_F(FileCommands, FoldersOthersMayChangeAreRefused) {
    fs::create_directories(Root() / "open");
    // Set separately, because create_directories is subject to the umask and would normally take
    // the write right away from others.
    fs::permissions(Root() / "open", fs::perms(0777));
    EXPECT_FALSE(RunCommands(At("<CREATEDIR DestDir=\"$/open/made\"/>")));
    EXPECT_FALSE(RunCommands(At("<COPYFILE SourceFile=\"$/src/a.txt\" DestFile=\"$/open/a.txt\"/>")));
    EXPECT_FALSE(RunCommands(At("<COPYDIR Source=\"$/src\" Dest=\"$/open/app\"/>")));
    // One check covers all three commands: neither a folder, a file nor a copied tree was started
    // before the refusal.
    EXPECT_TRUE(fs::is_empty(Root() / "open"));
    EXPECT_TRUE(Logged(At("Unable to create destination directory $/open/made. Error: Operation not permitted")));
}

// The destination lies in a subfolder that is itself being copied. The first levels must arrive,
// with sub/b.txt among them, but the new "copy" folder must not turn up within its own copy, or
// the descent would feed on what it has just written.
TEST_F(FileCommands, ADestinationInsideTheSourceIsNotCopiedIntoItself) {
    ASSERT_TRUE(RunCommands(At("<COPYDIR Source=\"$/src\" Dest=\"$/src/sub/copy\"/>")));
    EXPECT_EQ(Read(Root() / "src/sub/copy/a.txt"), "a");
    EXPECT_EQ(Read(Root() / "src/sub/copy/sub/b.txt"), "b");
    EXPECT_FALSE(fs::exists(Root() / "src/sub/copy/sub/copy"));
}

TEST_F(FileCommands, ASourceThatStaysFailsOnlyTheTopLevelCopy) {
    // A named local, so the object lives through both copies. On a volume that cannot hold the
    // attribute the file could be deleted like any other, and the test would prove nothing.
    const platform::testing::ImmutableFile stays(Root() / "src/a.txt");
    if (!stays.IsSet()) GTEST_SKIP() << "the volume keeps no immutable attribute";
    // The recursive copy counts as done once the files have arrived; a source that cannot be
    // deleted is merely logged. The top-level copy below treats the same situation as a failure.
    EXPECT_TRUE(RunCommands(At("<COPYDIR Source=\"$/src\" Dest=\"$/opt/app\" DeleteSource=\"TRUE\"/>")));
    // Compared by its beginning, so the test does not depend on which error text the system gives.
    EXPECT_TRUE(LoggedStartingWith(At("Failed to delete src directory $/src. Error: ")));
    EXPECT_FALSE(RunCommands(
        At("<COPYDIR Source=\"$/src\" Dest=\"$/existing\" Recursive=\"FALSE\" DeleteSource=\"TRUE\"/>")));
    EXPECT_TRUE(Logged(At("Unable to delete directory files, source: $/src.")));
    EXPECT_EQ(Read(Root() / "existing/a.txt"), "a");
    EXPECT_EQ(Read(Root() / "src/a.txt"), "a");
}

// The copy succeeds and passes over the link, giving neither a link nor a copy of the file it
// points to. The last check uses symlink_status so that a copied link would be noticed whatever
// its target.
TEST_F(FileCommands, LinksInASourceAreNotCopied) {
    fs::create_symlink("/etc/passwd", Root() / "src/secret");
    ASSERT_TRUE(RunCommands(At("<COPYDIR Source=\"$/src\" Dest=\"$/opt/app\"/>")));
    EXPECT_TRUE(fs::exists(Root() / "opt/app/a.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Root() / "opt/app/secret")));
}

// The link bears the name of the source's subfolder, so sub/b.txt would land in the outside folder
// if the copy went through it. Here the link makes the command fail, unlike a link in the source,
// which is passed over.
TEST_F(FileCommands, ALinkPlantedInsideTheDestinationTreeIsNotEntered) {
    fs::create_directories(Root() / "opt/app");
    fs::create_directory_symlink(Root() / "outside", Root() / "opt/app/sub");
    EXPECT_FALSE(RunCommands(At("<COPYDIR Source=\"$/src\" Dest=\"$/opt/app\"/>")));
    EXPECT_TRUE(OutsideIsEmpty());
}

// Source files in the order the copy meets them.
std::vector<std::string> ListingOrder(const fs::path& folder) {
    // Lists the folder with the platform's own function and keeps the order it returns. Nothing is
    // sorted, since the test of a copy that stops part way depends on that order.
    int code = 0;
    const platform::UniqueFd open = platform::OpenFolderNoFollow(folder, code);
    std::vector<platform::FolderEntry> entries;
    EXPECT_TRUE(open && platform::ListFolder(open.Get(), entries, code)) << code;
    std::vector<std::string> names;
    for (const platform::FolderEntry& entry : entries) names.push_back(entry.name);
    return names;
}

// A writer that swept the destination for every file would read about n*n/2 entries (two million here).
TEST_F(FileCommands, CopyDirOfTwoThousandFilesReadsTheDestinationABoundedNumberOfTimes) {
    constexpr std::size_t kFiles = 2000;
    // Every file contains its own number, so a mix-up between names and contents shows when one of
    // them is read back.
    for (std::size_t i = 0; i < kFiles; ++i) WriteFile("many/f" + std::to_string(i), std::to_string(i));
    // The counter keeps running across calls, so only the difference over the command counts. The
    // final listing with ListingOrder comes after the second reading and does not add to it.
    const std::uint64_t before = platform::FolderEntriesRead();
    ASSERT_TRUE(RunCommands(At("<COPYDIR Source=\"$/many\" Dest=\"$/opt/many\"/>")));
    // The bound is 4 * 2000 = 8000 entries, far below the two million of a sweep for every file
    // but with room for a few full passes.
    const std::uint64_t read = platform::FolderEntriesRead() - before;
    // The source is listed once; the destination is swept a few times at most.
    EXPECT_LE(read, 4 * kFiles) << "folder entries read while copying " << kFiles << " files";
    EXPECT_EQ(ListingOrder(Root() / "opt/many").size(), kFiles);
    EXPECT_EQ(Read(Root() / "opt/many/f1234"), "1234");
}

// The copy stops at the first file whose name is taken: the files met before it are in place and whole, the ones
// after it are absent, and no temporary file is left behind. The stop comes after the first batch is laid down.
TEST_F(FileCommands, CopyDirFailingPartWayKeepsTheFilesBeforeIt) {
    constexpr std::size_t kFiles = 200;
    constexpr std::size_t kTaken = 150;
    for (std::size_t i = 0; i < kFiles; ++i) WriteFile("many/f" + std::to_string(i), std::to_string(i));
    // Taken before the copy and from the source, so that position 150 really is the 151st file the
    // copy comes to. Choosing a name such as "f150" would put the stop at an unknown place.
    const std::vector<std::string> order = ListingOrder(Root() / "many");
    // Guards the indexing with kTaken and in the loop below.
    ASSERT_EQ(order.size(), kFiles);
    WriteFile("opt/many/" + order[kTaken], "old");
    EXPECT_FALSE(RunCommands(At("<COPYDIR Source=\"$/many\" Dest=\"$/opt/many\"/>")));
    for (std::size_t i = 0; i < kTaken; ++i) {
        // substr(1) drops the leading "f": "f37" must contain "37". A file that is missing or cut
        // short fails the comparison.
        EXPECT_EQ(Read(Root() / "opt/many" / order[i]), order[i].substr(1)) << order[i];
    }
    EXPECT_EQ(Read(Root() / "opt/many" / order[kTaken]), "old");
    // 150 copied files and the old one make 151. A later file or a leftover temporary would raise
    // the number.
    EXPECT_EQ(ListingOrder(Root() / "opt/many").size(), kTaken + 1) << "later files or temporaries were left";
}

// Checks how the attribute is read, with a target that DELETEDIR cannot handle. The failure counts
// for the exact text "FALSE" alone; a missing attribute, "TRUE" and the lower-case "false" all
// ignore it.
TEST_F(FileCommands, DeleteDirThatCannotDeleteOrScheduleFollowsIgnoreError) {
    // A file is no folder: neither deleted as a tree nor scheduled as one.
    for (const auto& [ignore, expected] : std::vector<std::pair<std::string, bool>>{
             {"", true}, {" IgnoreError=\"TRUE\"", true}, {" IgnoreError=\"false\"", true},
             {" IgnoreError=\"FALSE\"", false}}) {
        // The same file serves all four rounds, because no round removes it.
        EXPECT_EQ(RunCommands(At("<DELETEDIR Dir=\"$/taken/a.txt\"" + ignore + "/>")), expected) << ignore;
    }
    // Shows the order of attempts: after the direct deletion fails the command turns to
    // scheduling, and the next line checks that this fails too.
    EXPECT_TRUE(Logged(At("Try to Delay-Delete dir: $/taken/a.txt")));
    EXPECT_TRUE(Logged("Failed to Delay-Delete"));
}

// Marking only adds to the list of pending deletes, so the file must still be readable afterwards.
TEST_F(FileCommands, MarkPathForRemovalListsTheFileAndLeavesIt) {
    ASSERT_TRUE(RunCommands(At("<MARKPATHFORREMOVAL Path=\"$/src/a.txt\"/>")));
    EXPECT_EQ(Read(Root() / "src/a.txt"), "a");
    // The list holds the resolved path of the parent folder followed by the unresolved last name,
    // so the expectation is put together in the same way.
    EXPECT_EQ(PendingDeletes(), std::vector<fs::path>{fs::canonical(Root() / "src") / "a.txt"});
}

// The default is the opposite of DELETEDIR's: a failure counts unless the attribute is exactly
// "TRUE". With "true" the command still fails.
TEST_F(FileCommands, MarkPathForRemovalOfAMissingPathFollowsIgnoreError) {
    for (const auto& [ignore, expected] : std::vector<std::pair<std::string, bool>>{
             {"", false}, {" IgnoreError=\"TRUE\"", true}, {" IgnoreError=\"true\"", false}}) {
        EXPECT_EQ(RunCommands(At("<MARKPATHFORREMOVAL Path=\"$/src/none\"" + ignore + "/>")), expected) << ignore;
    }
    EXPECT_TRUE(Logged(At("Failed to get file attributes for directory: $/src/none, error: 2")));
    EXPECT_TRUE(PendingDeletes().empty());
}

// A folder can be removed only when it is empty, so its file has to come earlier in the list. Here
// that makes two entries, src/sub/b.txt and then src/sub.
TEST_F(FileCommands, MarkPathForRemovalRecursiveListsFilesBeforeTheirFolder) {
    ASSERT_TRUE(RunCommands(At("<MARKPATHFORREMOVAL Path=\"$/src/sub\" Recursive=\"TRUE\"/>")));
    const std::vector<fs::path> entries = PendingDeletes();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].parent_path(), Root() / "src/sub");
    EXPECT_EQ(entries[1], Root() / "src/sub");
}

// IgnoreError covers failures on a given path, not a command without its Path attribute.
TEST_F(FileCommands, MarkPathForRemovalWithoutPathFails) {
    EXPECT_FALSE(RunCommands("<MARKPATHFORREMOVAL IgnoreError=\"TRUE\"/>"));
    EXPECT_TRUE(Logged("Unable to read Path attribute of MARKPATHFORREMOVAL command"));
}

TEST_F(FileCommands, ALinkAsMarkedPathIsListedAsTheLink) {
    ASSERT_TRUE(RunCommands(At("<MARKPATHFORREMOVAL Path=\"$/linked\"/>")));
    // Only the root is resolved. Calling canonical on the whole path would follow the link and
    // give the outside folder, the very entry that must not be listed.
    EXPECT_EQ(PendingDeletes(), std::vector<fs::path>{fs::canonical(Root()) / "linked"});
    // Carries out the listed removals: the link has to go while the folder it points to stays.
    const platform::PendingDeleteReport report = platform::ProcessPendingDeletes();
    EXPECT_FALSE(fs::exists(fs::symlink_status(Root() / "linked")));
    EXPECT_TRUE(fs::is_directory(Root() / "outside"));
}

// The file goes into the folder that was checked, wherever it was moved, never where the link leads.
TEST_F(FileCommands, AFolderSwappedForALinkAfterItsCheckKeepsTheFile) {
    fs::create_directories(Root() / "opt/app");
    // Called in the course of the copy with the name of a folder that has been checked. It swaps
    // opt/app for a link in the gap between the check and the use of the folder. The is_symlink
    // test stops a second swap if the same name is checked again.
    platform::SetFolderCheckedHookForTesting([&](int, const std::string& name) {
        if (name != "app" || fs::is_symlink(Root() / "opt/app")) return;
        fs::rename(Root() / "opt/app", Root() / "opt/moved");
        fs::create_directory_symlink(Root() / "outside", Root() / "opt/app");
    });
    const bool copied = RunCommands(At("<COPYFILE SourceFile=\"$/src/a.txt\" DestFile=\"$/opt/app/a.txt\"/>"));
    // Cleared before any expectation, because the lambda captures by reference and must not stay
    // installed beyond this test.
    platform::SetFolderCheckedHookForTesting({});
    EXPECT_TRUE(copied);
    EXPECT_TRUE(OutsideIsEmpty());
    // The copy was already working on the checked folder, not on its path, so the file follows
    // that folder to its new name.
    EXPECT_EQ(Read(Root() / "opt/moved/a.txt"), "a");
}

// A path that is relative, or holds the "!UNKNOWN" a substitution answers without a value (here an unknown folder
// token), would be taken against the current folder, the running program's: every file command fails on it with
// one error line naming the attribute, IgnoreError or not, and nothing there is made, copied, deleted or listed.
struct UnusablePathCase {
    const char* name;
    std::string command;  // R as "$"
    // Only the beginning is compared, so the rest of the line is free to vary.
    std::string refusal;  // the start of the error line
};

class UnusablePath : public FileCommands, public ::testing::WithParamInterface<UnusablePathCase> {};

TEST_P(UnusablePath, FailsWithAnErrorLineAndTouchesNothing) {
    // Stands in for the folder of the running program. It holds a.txt and keep/x.txt, names that
    // the relative cases use, so a command that did resolve them here would find something to
    // copy, delete or list.
    const fs::path current = Root() / "program";
    WriteFile("program/a.txt", "a");
    WriteFile("program/keep/x.txt", "x");
    std::error_code error;
    // The current folder belongs to the whole process, so it is put back straight after the
    // command and before any check.
    const fs::path previous = fs::current_path();
    ASSERT_TRUE(platform::SetCurrentDirectory(current, error)) << error.message();
    const bool result = RunCommands(At(GetParam().command));
    ASSERT_TRUE(platform::SetCurrentDirectory(previous, error)) << error.message();

    EXPECT_FALSE(result);
    bool refused = false;
    for (const auto& event : log_.Events()) {
        // rfind with position 0 can match only at the start of the text, which makes this a
        // "starts with" test.
        if (event.message.rfind(GetParam().refusal, 0) != 0) continue;
        refused = true;
        EXPECT_EQ(static_cast<int>(event.level), static_cast<int>(log_level_error)) << event.message;
    }
    EXPECT_TRUE(refused) << GetParam().refusal;
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(current)) {
        entries.push_back(entry.path().lexically_relative(current).string());
    }
    // The iterator gives entries in no fixed order, so they are sorted before the exact
    // comparison.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"a.txt", "keep", "keep/x.txt"}));
    EXPECT_FALSE(fs::exists(Root() / "existing/c.txt"));
    // Covers the marking cases, which would leave the files alone and show up only in this list.
    EXPECT_TRUE(PendingDeletes().empty());
    EXPECT_TRUE(OutsideIsEmpty());
}

// An unknown token expands to "!UNKNOWN", so the first case arrives as "!UNKNOWN\made", which is
// no absolute path. IgnoreError="TRUE" is given in several cases on purpose, also for DELETEDIR,
// which would otherwise ignore its failures: the refusal comes through regardless. The shortcut
// and execute commands are held to the same rule.
INSTANTIATE_TEST_SUITE_P(
    Commands, UnusablePath,
    ::testing::Values(
        UnusablePathCase{"CreateDirUnknownFolder", "<CREATEDIR DestDir=\"[DIR:CSIDL_NO_SUCH_FOLDER]\\made\"/>",
                         "Refusing the DestDir path"},
        UnusablePathCase{"CreateDirRelative", "<CREATEDIR DestDir=\"made\"/>", "Refusing the DestDir path"},
        UnusablePathCase{"CopyFileToUnknownFolder",
                         "<COPYFILE SourceFile=\"$/src/a.txt\" DestFile=\"[DIR:CSIDL_NO_SUCH_FOLDER]/c.txt\"/>",
                         "Refusing the DestFile path"},
        UnusablePathCase{"CopyFileFromRelative", "<COPYFILE SourceFile=\"a.txt\" DestFile=\"$/existing/c.txt\"/>",
                         "Refusing the SourceFile path"},
        UnusablePathCase{"CopyDirToRelative", "<COPYDIR Source=\"$/src\" Dest=\"app\"/>", "Refusing the Dest path"},
        UnusablePathCase{"DeleteDirRelativeIgnoringErrors", "<DELETEDIR Dir=\"keep\" IgnoreError=\"TRUE\"/>",
                         "Refusing the Dir path"},
        UnusablePathCase{"MarkRelativePath", "<MARKPATHFORREMOVAL Path=\"keep/x.txt\" IgnoreError=\"TRUE\"/>",
                         "Refusing the Path path"},
        UnusablePathCase{"MarkUnknownFolder",
                         "<MARKPATHFORREMOVAL Path=\"[DIR:CSIDL_NO_SUCH_FOLDER]\" Recursive=\"TRUE\"/>",
                         "Refusing the Path path"},
        UnusablePathCase{"ShortcutIntoUnknownFolder",
                         "<CREATESHORTCUT Source=\"$/src/run.sh\" Destination=\"[DIR:CSIDL_NO_SUCH_FOLDER]/Run.lnk\" "
                         "IgnoreError=\"TRUE\"/>",
                         "Refusing the Destination path"},
        UnusablePathCase{"ExecuteRelativeProgramIgnoringErrors",
                         "<EXECUTE_LOCAL_EX Command=\"keep/x.txt\" IgnoreError=\"TRUE\"/>",
                         "Refusing the Command path"},
        UnusablePathCase{"EngineExecuteRelativeProgram", "<EXECUTE_LOCAL Command=\"keep/x.txt\"/>",
                         "Refusing the Command path"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileCommands, EveryCommandNeedsASubstitutionManager) {
    // Filled by a lambda called on the spot, because a braced list would have to copy its elements
    // and a unique_ptr cannot be copied. This way the vector can still be const.
    const std::vector<std::pair<std::string, std::unique_ptr<XMLUpdater::v3::ICommand>>> commands = [] {
        std::vector<std::pair<std::string, std::unique_ptr<XMLUpdater::v3::ICommand>>> all;
        all.emplace_back("CREATEDIR", CreateDirCommand::Create());
        all.emplace_back("COPYDIR", CopyDirCommand::Create());
        all.emplace_back("COPYFILE", CopyFileCommand::Create());
        all.emplace_back("DELETEDIR", DeleteDirCommand::Create());
        all.emplace_back("MARKPATHFORREMOVAL", MarkPathForRemovalCommand::Create());
        return all;
    }();
    // Attributes that would make each command act, and succeed, with a substitution manager.
    XMLUpdater::v3::AttributeTable attributes{
        {L"DestDir", Wide(Root() / "made")}, {L"Source", Wide(Root() / "src")}, {L"Dest", Wide(Root() / "made")},
        {L"SourceFile", Wide(Root() / "src/a.txt")}, {L"DestFile", Wide(Root() / "made")},
        {L"Dir", Wide(Root() / "src")}, {L"Path", Wide(Root() / "src/a.txt")}, {L"IgnoreError", L"TRUE"}};
    // All commands share one attribute table and pick out the names they know. IgnoreError is
    // "TRUE" in it, so the test also shows that the missing manager is not an error that can be
    // ignored.
    for (const auto& [name, command] : commands) {
        ASSERT_NE(command, nullptr) << name;
        EXPECT_FALSE(command->Execute(attributes, nullptr, nullptr)) << name;
    }
    // One line from each of the five commands; a command that failed for another reason would
    // lower the number.
    EXPECT_EQ(CountLogged("invalid substitutor"), 5);
    EXPECT_FALSE(fs::exists(Root() / "made"));
    // DELETEDIR was pointed at src, so the file's survival shows that it stopped before doing any
    // work.
    EXPECT_EQ(Read(Root() / "src/a.txt"), "a");
}

}  // namespace
}  // namespace InstallCore::testing::file_commands_test
