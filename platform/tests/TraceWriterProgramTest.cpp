/*
 * Checks which program a session start accepts as its writer process, and how that process is set
 * up. Tests choose a writer with the process-wide SetTraceWriterProgram, start a session and judge
 * the outcome by the returned code, the session folder or the writer's /proc entries. The tests of
 * prepared checks make a good copy, let PrepareTraceSessionStart check it and put an unsigned file
 * under its name; the next start then shows whether the earlier check was used. Others cover the
 * default choice of writer, the copy kept on the machine and the writer's own command line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "ProcessTestPrograms.h"
#include "TraceTestSupport.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/Process.h"
#include "platform/testing/TestMachineRoot.h"

namespace platform::trace {
namespace {

using testing::ScopedSession;
using testing::Settings;

// Source of the copies the tests make, and the value RestoreWriter puts back.
const std::filesystem::path kBuildWriter = QDX_TRACE_WRITER_PROGRAM;

// Puts the build's writer back for the rest of the test program, whatever a test chose.
struct RestoreWriter {
    // The choice of writer is process-wide, so it must be undone even when an ASSERT leaves a test
    // early. Tests declare this after the machine root, so it runs before the root is destroyed,
    // and the setting does not go on naming a file below it.
    ~RestoreWriter() { SetTraceWriterProgram(kBuildWriter); }
};

std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Reads to the end of the stream instead of asking for the size first, which matters for /proc
    // files, as they report size 0. A file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What each open descriptor of the process refers to, sockets without their inode number.
std::vector<std::string> OpenDescriptors(std::uint32_t pid) {
    std::vector<std::string> targets;
    const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string target = std::filesystem::read_symlink(entry.path()).string();
        // A socket link reads like "socket:[12345]", with a number that changes from run to run,
        // so only the kind is kept for comparison.
        if (target.rfind("socket:", 0) == 0) target = "socket";
        targets.push_back(target);
    }
    // Directory order is unspecified; sorting here and in the caller lets two lists be compared
    // directly. Duplicates stay, so the number of descriptors is compared as well.
    std::sort(targets.begin(), targets.end());
    return targets;
}

TEST(TraceWriterProgram, TheWriterIsTheSignedProgramWithOnlyTheSessionsDescriptors) {
    ::platform::testing::TestMachineRoot root;
    ScopedSession session(L"own program", root.Path() / "own.etl");
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    const std::string process = "/proc/" + std::to_string(session.Info().writerProcessId);
    // Both sides are made canonical, so a link somewhere in the build path does not cause a
    // difference.
    EXPECT_EQ(std::filesystem::canonical(process + "/exe"), std::filesystem::canonical(kBuildWriter));
    // Standard streams on /dev/null, socket, log file, lock, session folder and the folder watch; no environment.
    std::vector<std::string> expected = {"/dev/null", "/dev/null", "/dev/null", "socket", "anon_inode:inotify",
                                         (root.Path() / "own.etl").string(), TraceSessionFolder().string()};
    // The name of the session's lock file is not fixed here, so it is taken from the folder,
    // leaving out control.lock. With one session running this adds one entry to the seven above,
    // and the writer must have exactly eight descriptors: one inherited by accident would fail the
    // test.
    for (const auto& entry : std::filesystem::directory_iterator(TraceSessionFolder())) {
        if (entry.path().extension() == ".lock" && entry.path().filename() != "control.lock") {
            expected.push_back(entry.path().string());
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(OpenDescriptors(session.Info().writerProcessId), expected);
    EXPECT_EQ(ReadText(process + "/environ"), "");
    // With / as its working directory the writer does not keep the folder it was started from in
    // use.
    EXPECT_EQ(std::filesystem::read_symlink(process + "/cwd"), "/");
    // Its own session, not the test's.
    EXPECT_NE(::getsid(static_cast<pid_t>(session.Info().writerProcessId)), ::getsid(0));
}

// One way a writer can be unacceptable. The file is made by a function because the cases are built
// before the test's machine root exists.
struct RefusedWriterCase {
    const char* label;
    // Makes the writer to try below the folder; returns its path.
    std::function<std::filesystem::path(const std::filesystem::path& folder)> make;
    DWORD expected;
};

// GoogleTest finds this by argument type and prints the label where it would otherwise dump the
// bytes of the struct.
void PrintTo(const RefusedWriterCase& c, std::ostream* os) { *os << c.label; }

std::filesystem::path CopyOfWriter(const std::filesystem::path& folder) {
    const std::filesystem::path copy = folder / "qdx-trace-writer";
    // copy_file reports an error when the target exists, so a folder can take one copy. The mode
    // set afterwards does not depend on the umask, which gives the cases a common starting point
    // of 0755 before they spoil one property.
    std::filesystem::copy_file(kBuildWriter, copy);
    ::chmod(copy.c_str(), 0755);
    return copy;
}

class TraceWriterRefused : public ::testing::TestWithParam<RefusedWriterCase> {};

TEST_P(TraceWriterRefused, SessionStartFailsAndLeavesNothingBehind) {
    // ERROR_SUCCESS marks a case that cannot be set up by the current user. That is the foreign
    // owner, since giving a file away takes root.
    if (GetParam().expected == ERROR_SUCCESS) GTEST_SKIP() << "only root refuses a writer of another owner";
    ::platform::testing::TestMachineRoot root;
    RestoreWriter restore;
    // The folder gets an explicit 0755 as well, so that a loose umask cannot become a second
    // reason for refusal beside the one under test.
    const std::filesystem::path folder = root.Path() / "programs";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    SetTraceWriterProgram(GetParam().make(folder));
    const std::filesystem::path log = root.Path() / "refused.etl";
    // The info pointer may be null when the caller needs just the result.
    EXPECT_EQ(StartTraceSession(Settings(L"refused", log), nullptr), GetParam().expected);
    EXPECT_TRUE(ListTraceSessions().empty());
    // The refusal must come before the log file is created, not be followed by an attempt to tidy
    // it up that could miss something.
    EXPECT_FALSE(std::filesystem::exists(log));
    for (const auto& entry : std::filesystem::directory_iterator(TraceSessionFolder())) {
        // The control lock is the one file that may remain; a leftover socket or session lock
        // would show up here.
        EXPECT_EQ(entry.path().filename(), "control.lock");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TraceWriterRefused,
    ::testing::Values(
        RefusedWriterCase{"Unsigned",
                          [](const auto& folder) {
                              const auto copy = folder / "qdx-trace-writer";
                              // A working program under the expected name, which shows that
                              // neither the name nor being executable is enough.
                              std::filesystem::copy_file(::platform::testing::TestProgram("exit_with_code"), copy);
                              return copy;
                          },
                          ERROR_INVALID_IMAGE_HASH},
        RefusedWriterCase{"AlteredAfterSigning",
                          [](const auto& folder) {
                              const auto copy = CopyOfWriter(folder);
                              // Opening for both reading and writing keeps the content, while
                              // writing alone would truncate the file. One byte at offset 200 is
                              // then overwritten, so size, mode and owner stay as they were.
                              std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
                              file.seekp(200);
                              file.put('\x5a');
                              return copy;
                          },
                          ERROR_INVALID_IMAGE_HASH},
        RefusedWriterCase{"WritableByOthers",
                          [](const auto& folder) {
                              // Mode 0757 is the accepted 0755 plus the write bit for others
                              // (0002); the content stays correctly signed.
                              const auto copy = CopyOfWriter(folder);
                              ::chmod(copy.c_str(), 0757);
                              return copy;
                          },
                          ERROR_INVALID_IMAGE_HASH},
        RefusedWriterCase{"WritableByTheGroup",
                          [](const auto& folder) {
                              // Mode 0775 is 0755 plus the group's write bit (0020), again with
                              // unchanged content.
                              const auto copy = CopyOfWriter(folder);
                              ::chmod(copy.c_str(), 0775);
                              return copy;
                          },
                          ERROR_INVALID_IMAGE_HASH},
        RefusedWriterCase{"OwnedByAnotherUser",
                          [](const auto& folder) {
                              const auto copy = CopyOfWriter(folder);
                              // Without root the copy keeps its owner and would be accepted, which
                              // is why the expected value below becomes ERROR_SUCCESS and the test
                              // skips itself.
                              if (::geteuid() == 0) {
                                  EXPECT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
                              }
                              return copy;
                          },
                          ::geteuid() == 0 ? static_cast<DWORD>(ERROR_INVALID_IMAGE_HASH) : ERROR_SUCCESS},
        RefusedWriterCase{"ALinkToTheWriter",
                          [](const auto& folder) {
                              const auto link = folder / "qdx-trace-writer";
                              // The target is the good writer itself, so the refusal comes from
                              // the link and not from what it leads to.
                              std::filesystem::create_symlink(kBuildWriter, link);
                              return link;
                          },
                          ERROR_INVALID_IMAGE_HASH},
        RefusedWriterCase{"Missing", [](const auto& folder) { return folder / "qdx-trace-writer"; },
                          ERROR_FILE_NOT_FOUND},
        RefusedWriterCase{"RelativePath", [](const auto&) { return std::filesystem::path("qdx-trace-writer"); },
                          ERROR_FILE_NOT_FOUND}),
    [](const auto& info) { return std::string(info.param.label); });

// A writer copy that the prepared check passes, then an unsigned program put in its place under the same name.
struct SwappedWriter {
    std::filesystem::path path;
    // The unsigned program is copied under another name first and then renamed over the writer.
    // The name then leads to a new file while the checked one lives on for whoever holds it open;
    // copying over it in place would change the checked file itself.
    void ReplaceWithUnsigned() const {
        const std::filesystem::path unsigned_ = path.parent_path() / "unsigned";
        std::filesystem::copy_file(::platform::testing::TestProgram("exit_with_code"), unsigned_);
        std::filesystem::rename(unsigned_, path);
    }
};

// Takes the root as an argument so that one test can make two separate writers: a second call with
// the same root would find the copy already there.
SwappedWriter PrepareSwappableWriter(const std::filesystem::path& root) {
    const std::filesystem::path folder = root / "programs";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    return SwappedWriter{CopyOfWriter(folder)};
}

// The start runs the very file the prepared check passed, even when the name now holds another file: what is
// checked is what runs.
TEST(TraceWriterProgram, AStartRunsTheWriterItsPreparedCheckPassed) {
    ::platform::testing::TestMachineRoot root;
    RestoreWriter restore;
    const SwappedWriter writer = PrepareSwappableWriter(root.Path());
    SetTraceWriterProgram(writer.path);
    // The result must be held in a variable: a check that no start has taken ends with this
    // object.
    const PreparedTraceSessionStart check = PrepareTraceSessionStart(L"prepared");
    // The swap falls between check and start, the moment at which a start that looked the name up
    // again would find the wrong file.
    writer.ReplaceWithUnsigned();
    ScopedSession session(L"prepared", root.Path() / "prepared.etl");
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    const std::string process = "/proc/" + std::to_string(session.Info().writerProcessId);
    // The kernel adds " (deleted)" to the link once the running file has lost its name. It proves
    // that the process runs the replaced file, not the one now at that path.
    EXPECT_EQ(std::filesystem::read_symlink(process + "/exe").filename().string(), "qdx-trace-writer (deleted)");
}

// A prepared check is used once, for the program it checked: a start of another program, or a second start, checks
// afresh and refuses the unsigned file.
TEST(TraceWriterProgram, APreparedCheckServesOnlyTheNextStartOfTheSameProgram) {
    ::platform::testing::TestMachineRoot root;
    RestoreWriter restore;
    const SwappedWriter writer = PrepareSwappableWriter(root.Path());
    SetTraceWriterProgram(writer.path);
    // This object stays alive until the end of the test, so the refusal further down shows that
    // the first start used the check up, not that its owner went away.
    const PreparedTraceSessionStart onceCheck = PrepareTraceSessionStart(L"once");
    {
        // The inner block stops the first session, so the second start under the same name is not
        // turned down because the session still runs.
        ScopedSession first(L"once", root.Path() / "once.etl");
        ASSERT_EQ(first.Result(), ERROR_SUCCESS);
    }
    writer.ReplaceWithUnsigned();
    EXPECT_EQ(StartTraceSession(Settings(L"once", root.Path() / "again.etl"), nullptr), ERROR_INVALID_IMAGE_HASH);

    // The second half keeps the session name the same and changes the program instead, which shows
    // that a check is tied to both.
    const SwappedWriter other = PrepareSwappableWriter(root.Path() / "other");
    SetTraceWriterProgram(other.path);
    const PreparedTraceSessionStart movedCheck = PrepareTraceSessionStart(L"moved");
    const std::filesystem::path refused = root.Path() / "other/refused";
    // Placed beside the other writer's folder, not over the checked copy, so the good writer still
    // exists and just the chosen path differs.
    std::filesystem::copy_file(::platform::testing::TestProgram("exit_with_code"), refused);
    SetTraceWriterProgram(refused);
    EXPECT_EQ(StartTraceSession(Settings(L"moved", root.Path() / "moved.etl"), nullptr), ERROR_INVALID_IMAGE_HASH);
}

// Nothing is prepared for a session that runs already: after it stops, a start checks the program it finds.
TEST(TraceWriterProgram, NothingIsPreparedWhileTheSessionRuns) {
    ::platform::testing::TestMachineRoot root;
    RestoreWriter restore;
    const SwappedWriter writer = PrepareSwappableWriter(root.Path());
    SetTraceWriterProgram(writer.path);
    {
        ScopedSession running(L"running", root.Path() / "running.etl");
        ASSERT_EQ(running.Result(), ERROR_SUCCESS);
        // Prepared while a session of this name runs. The variable is destroyed before the
        // session, as locals go in reverse order, so it is gone when the later start happens.
        const PreparedTraceSessionStart check = PrepareTraceSessionStart(L"running");
    }
    writer.ReplaceWithUnsigned();
    EXPECT_EQ(StartTraceSession(Settings(L"running", root.Path() / "later.etl"), nullptr), ERROR_INVALID_IMAGE_HASH);
}

// The threads of this process, as the kernel lists them.
std::size_t ThreadsOfThisProcess() {
    std::size_t count = 0;
    // /proc/self/task has one entry for each thread, the calling one included.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// A check that no start took ends with its owner, thread and all: a start after that checks the program it finds.
TEST(TraceWriterProgram, ACheckNoStartTookEndsWithItsOwner) {
    ::platform::testing::TestMachineRoot root;
    RestoreWriter restore;
    const SwappedWriter writer = PrepareSwappableWriter(root.Path());
    SetTraceWriterProgram(writer.path);
    // Counted before the check is prepared, so the comparison below shows whether a thread
    // outlived its owner.
    const std::size_t threads = ThreadsOfThisProcess();
    {
        const PreparedTraceSessionStart check = PrepareTraceSessionStart(L"untaken");
    }
    // Compared at once and without a wait, so the thread must be gone by the time the destructor
    // returns.
    EXPECT_EQ(ThreadsOfThisProcess(), threads);
    writer.ReplaceWithUnsigned();
    EXPECT_EQ(StartTraceSession(Settings(L"untaken", root.Path() / "untaken.etl"), nullptr), ERROR_INVALID_IMAGE_HASH);
}

// A start that ends before it runs a writer (here its session folder is a planted link) drops the check prepared
// for it, whichever step refused: a later start checks afresh and refuses what now lies under the writer's name.
TEST(TraceWriterProgram, AStartRefusedBeforeItsWriterDropsThePreparedCheck) {
    ::platform::testing::TestMachineRoot root;
    RestoreWriter restore;
    const SwappedWriter writer = PrepareSwappableWriter(root.Path());
    SetTraceWriterProgram(writer.path);
    const std::filesystem::path sessions = TraceSessionFolder();
    std::filesystem::remove_all(sessions);
    // The parent must exist before a link can be made in it, and it may not have been created yet
    // at this point.
    std::filesystem::create_directories(sessions.parent_path());
    std::filesystem::create_directories(root.Path() / "elsewhere");
    // The link leads to a real, writable folder, so a start that followed it would find a usable
    // place and leave files in "elsewhere".
    std::filesystem::create_directory_symlink(root.Path() / "elsewhere", sessions);

    const PreparedTraceSessionStart check = PrepareTraceSessionStart(L"refused folder");
    EXPECT_EQ(StartTraceSession(Settings(L"refused folder", root.Path() / "a.etl"), nullptr), ERROR_ACCESS_DENIED);
    // Removes the link and not its target, so the next start gets past the step that refused and
    // reaches the check of the writer.
    std::filesystem::remove(sessions);
    writer.ReplaceWithUnsigned();
    EXPECT_EQ(StartTraceSession(Settings(L"refused folder", root.Path() / "b.etl"), nullptr), ERROR_INVALID_IMAGE_HASH);
    // Neither of the two starts may have written through the link.
    EXPECT_TRUE(std::filesystem::is_empty(root.Path() / "elsewhere"));
}

TEST(TraceWriterProgram, ByDefaultTheWriterBesideTheOwnExecutableNotOneTheEnvironmentNames) {
    ::platform::testing::TestMachineRoot root;
    RestoreWriter restore;
    // An empty path asks for the default choice of writer instead of a named one.
    SetTraceWriterProgram({});
    // The test program runs from the build's test folder, where no writer lies; neither the search path nor a
    // variable may lead to the one in the program folder.
    const std::string path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
    ::setenv("PATH", kBuildWriter.parent_path().c_str(), 1);
    // The result is stored and judged after PATH is put back, so the changed search path does not
    // reach later tests.
    const DWORD result = StartTraceSession(Settings(L"default writer", root.Path() / "default.etl"), nullptr);
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(result, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(ListTraceSessions().empty());
}

// What the installer leaves on the machine is the checked writer, root's and 0755, and a program with nothing beside
// it starts its sessions with that copy; a link planted at the copy's name is replaced, never written through.
TEST(TraceWriterProgram, AProgramWithNoWriterBesideItRunsTheCopyKeptOnTheMachine) {
    // The copy must belong to root, which an ordinary user cannot bring about.
    if (::geteuid() != 0) GTEST_SKIP() << "only root keeps the writer on the machine";
    ::platform::testing::TestMachineRoot root;
    RestoreWriter restore;
    const std::filesystem::path kept = MachinePath(MachinePlace::System32) / "qdx-trace-writer";
    const std::filesystem::path victim = root.Path() / "victim";
    std::ofstream(victim) << "untouched";
    std::filesystem::create_directories(kept.parent_path());
    // Writing through this link would overwrite the victim, and its text is compared afterwards to
    // show that this did not happen.
    std::filesystem::create_symlink(victim, kept);

    SetTraceWriterProgram(kBuildWriter);
    ASSERT_EQ(KeepTraceWriterProgramOnMachine(), ERROR_SUCCESS);
    struct stat status {};
    // lstat looks at the entry itself. With stat, a link left in place would pass as the regular
    // file it points to.
    ASSERT_EQ(::lstat(kept.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // The mask 07777 includes the set-user, set-group and sticky bits, so a copy with one of them
    // set would fail too.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(ReadText(kept), ReadText(kBuildWriter));
    EXPECT_EQ(ReadText(victim), "untouched");
    // Keeping the writer again, with the copy already in place, must succeed as well, so the call
    // can be repeated.
    EXPECT_EQ(KeepTraceWriterProgramOnMachine(), ERROR_SUCCESS);

    // Back to the default choice: no writer lies beside the test program, so the start has to use
    // the kept copy.
    SetTraceWriterProgram({});
    ScopedSession session(L"machine writer", root.Path() / "machine.etl");
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    const std::string process = "/proc/" + std::to_string(session.Info().writerProcessId);
    EXPECT_EQ(std::filesystem::read_symlink(process + "/exe"), kept);
}

// A writer the start would refuse is never kept: the machine's copy stays as it was.
TEST(TraceWriterProgram, ARefusedWriterIsNotKeptOnTheMachine) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root keeps the writer on the machine";
    ::platform::testing::TestMachineRoot root;
    RestoreWriter restore;
    const std::filesystem::path folder = root.Path() / "unsigned";
    std::filesystem::create_directories(folder);
    const std::filesystem::path refused = folder / "qdx-trace-writer";
    std::filesystem::copy_file(::platform::testing::TestProgram("exit_with_code"), refused);
    // The file has the right name but no valid signature, so the name alone must not get it onto
    // the machine.
    SetTraceWriterProgram(refused);
    EXPECT_EQ(KeepTraceWriterProgramOnMachine(), ERROR_INVALID_IMAGE_HASH);
    // This root started without a kept writer, so staying as it was means that the file is still
    // absent.
    EXPECT_FALSE(std::filesystem::exists(MachinePath(MachinePlace::System32) / "qdx-trace-writer"));
}

TEST(TraceWriterProgram, RefusesACommandLineItDoesNotTake) {
    // The third to fifth lists give the same eight options and differ in one point each:
    // descriptor 1, a standard stream, instead of 3; a socket name that climbs out of its folder;
    // a file prefix added while the size limit is 0. The others are empty, incomplete or unknown.
    const std::vector<std::vector<std::string>> commandLines = {
        {},
        {"--socket-fd", "3"},
        {"--socket-fd", "1", "--log-fd", "4", "--lock-fd", "5", "--session-folder-fd", "6", "--ready-fd", "7",
         "--socket-name", "a.sock", "--socket-id", "1:2", "--max-file-bytes", "0"},
        {"--socket-fd", "3", "--log-fd", "4", "--lock-fd", "5", "--session-folder-fd", "6", "--ready-fd", "7",
         "--socket-name", "../a.sock", "--socket-id", "1:2", "--max-file-bytes", "0"},
        {"--socket-fd", "3", "--log-fd", "4", "--lock-fd", "5", "--session-folder-fd", "6", "--ready-fd", "7",
         "--socket-name", "a.sock", "--socket-id", "1:2", "--max-file-bytes", "0", "--new-file-prefix", "x-"},
        {"--unknown", "1"},
    };
    for (const auto& arguments : commandLines) {
        ProcessOptions options;
        options.arguments = arguments;
        std::error_code error;
        Process writer = Process::Start(kBuildWriter, options, error);
        // A writer that could not be started at all ends the test here, so the exit codes below
        // come from a program that really ran.
        ASSERT_FALSE(error) << error.message();
        // The wait is bounded, because a writer that wrongly accepted its arguments might keep
        // running.
        const ProcessWaitResult result = writer.Wait(std::chrono::milliseconds(testing::kBoundMs));
        EXPECT_EQ(result.status, ProcessWaitStatus::Finished);
        // Exit code 2 is the writer's answer to a bad command line. The arguments are printed
        // because all the lists run in one test and a bare number would not tell which failed.
        EXPECT_EQ(result.exitCode, 2) << ::testing::PrintToString(arguments);
    }
}

}  // namespace
}  // namespace platform::trace
