/*
 * Runs real trace sessions, each test under its own TestMachineRoot, and checks them from outside
 * through the session calls, the session folder, the log file and the writer process. A session is
 * served by a separate writer process, so many tests follow that process as well as the returned
 * codes. Events travel from a RecordingProvider, once it is enabled for the session, to the writer
 * and into the log file. Tests flush or stop before they read the file back, because a successful
 * send alone does not show that the record is there.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "ProcessTestPrograms.h"
#include "TraceTestSupport.h"
#include "platform/core/LastError.h"
#include "platform/process/Process.h"
#include "platform/testing/TestMachineRoot.h"

namespace platform::trace {
namespace trace_session_test {
namespace {

using testing::MakeGuid;
using testing::ReadAllRecords;
using testing::RecordingProvider;
using testing::ScopedSession;
using testing::Settings;
using testing::WaitForProcessEnd;

// The provider and the enable calls must use the same GUID, or the events would not reach the
// session.
const GUID kProvider = MakeGuid(0x9A0B1DE5);

mode_t ModeOf(const std::filesystem::path& path) {
    // lstat reports on a link itself instead of its target. The mask keeps the setuid, setgid and
    // sticky bits, so an unexpected one makes the comparison fail too.
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

std::vector<std::filesystem::path> FolderEntries(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) entries.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted to make the list
    // comparable.
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(TraceSession, StartQueryListStopRoundTrip) {
    ::platform::testing::TestMachineRoot root;
    TraceSessionSettings settings = Settings(L"Round Trip Session", root.Path() / "round.etl");
    // The size and mode values are set explicitly so that the query below has something distinct
    // to return.
    settings.bufferSizeKb = 256;
    settings.maximumFileSizeMb = 128;
    settings.logFileMode = EVENT_TRACE_USE_PAGED_MEMORY | EVENT_TRACE_FILE_MODE_SEQUENTIAL;
    TraceSessionInfo started;
    ASSERT_EQ(StartTraceSession(settings, &started), ERROR_SUCCESS);
    EXPECT_NE(started.handle, 0u);
    EXPECT_NE(started.writerProcessId, 0u);
    EXPECT_EQ(started.ownerUid, ::geteuid());

    TraceSessionInfo queried;
    ASSERT_EQ(QueryTraceSession(L"round trip SESSION", queried), ERROR_SUCCESS);  // names ignore ASCII case
    EXPECT_EQ(queried.name, settings.name);
    EXPECT_EQ(queried.guid, settings.guid);
    EXPECT_EQ(queried.logFile, settings.logFile);
    EXPECT_EQ(queried.bufferSizeKb, 256u);
    EXPECT_EQ(queried.maximumFileSizeMb, 128u);
    EXPECT_EQ(queried.logFileMode, settings.logFileMode);
    EXPECT_EQ(queried.handle, started.handle);
    EXPECT_EQ(queried.writerProcessId, started.writerProcessId);
    ASSERT_EQ(ListTraceSessions().size(), 1u);

    // Modes that let desktop-user programs log into a root session, and nobody else change it.
    const std::filesystem::path folder = TraceSessionFolder();
    EXPECT_EQ(folder, root.Path() / "run/qdx/etw");
    EXPECT_EQ(ModeOf(folder), 0755u);
    // Without this flag the loop would pass even if the folder held no socket at all.
    bool sawSocket = false;
    for (const auto& entry : FolderEntries(folder)) {
        if (entry.extension() == ".sock") {
            sawSocket = true;
            EXPECT_EQ(ModeOf(folder / entry), 0666u);
        } else if (entry.extension() == ".session" || entry.extension() == ".lock") {
            EXPECT_EQ(ModeOf(folder / entry), 0644u) << entry;
        }
    }
    EXPECT_TRUE(sawSocket);

    // The file starts with its header even before any event.
    TraceFileReader reader(settings.logFile);
    ASSERT_EQ(reader.OpenStatus(), TraceFileReader::Status::Ok);
    EXPECT_EQ(reader.Header().sessionGuid, settings.guid);

    TraceSessionStatistics statistics;
    ASSERT_EQ(StopTraceSession(settings.name, &statistics), ERROR_SUCCESS);
    EXPECT_EQ(statistics.eventsWritten, 0u);
    EXPECT_TRUE(WaitForProcessEnd(started.writerProcessId));
    EXPECT_EQ(QueryTraceSession(settings.name, queried), ERROR_WMI_INSTANCE_NOT_FOUND);
    EXPECT_TRUE(ListTraceSessions().empty());
    // Stopping removes the session's own files, and only the control lock stays behind. A second
    // stop or a flush then gets the same answer as for a session that never existed.
    EXPECT_EQ(FolderEntries(folder), std::vector<std::filesystem::path>{"control.lock"});
    EXPECT_EQ(StopTraceSession(settings.name), ERROR_WMI_INSTANCE_NOT_FOUND);
    EXPECT_EQ(FlushTraceSession(settings.name), ERROR_WMI_INSTANCE_NOT_FOUND);
}

// Runs trace_session_tool; returns what it printed.
std::string RunSessionTool(const std::vector<std::string>& arguments) {
    ::platform::testing::TestPipe output;
    ProcessOptions options;
    options.arguments = arguments;
    options.stdoutFd = output.write.Get();
    std::error_code error;
    Process tool = Process::Start(::platform::testing::TestProgram("trace_session_tool"), options, error);
    // The parent's copy of the write end must be closed before reading, because a pipe reports its
    // end only when no process holds it open for writing. The same goes for a session writer
    // started by the tool: if it kept this output open, the read would not end.
    output.write.Reset();
    EXPECT_FALSE(error) << error.message();
    // Reading comes before waiting, so the tool cannot block on a full pipe while this process
    // waits for its exit.
    const std::string text = ::platform::testing::ReadAll(output.read.Get());
    const ProcessWaitResult result = tool.Wait(std::chrono::milliseconds(testing::kBoundMs));
    EXPECT_EQ(result.status, ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 0);
    return text;
}

TEST(TraceSession, OutlivesTheProcessThatStartedIt) {
    ::platform::testing::TestMachineRoot root;
    const std::filesystem::path file = root.Path() / "lasting.etl";
    ASSERT_EQ(RunSessionTool({"start", "lasting", file.string()}), "result=0\n");
    TraceSessionInfo info;
    ASSERT_EQ(QueryTraceSession(L"lasting", info), ERROR_SUCCESS);
    // The tool has already exited when the provider is created, so whatever receives the event
    // cannot depend on the process that started the session.
    RecordingProvider provider(kProvider);
    ASSERT_EQ(EnableTraceProvider(L"lasting", TraceProviderEnable{kProvider, 4, 0, 0}, true), ERROR_SUCCESS);
    ASSERT_EQ(provider.Send({"still here"}), ERROR_SUCCESS);
    ASSERT_EQ(FlushTraceSession(L"lasting"), ERROR_SUCCESS);
    const auto records = ReadAllRecords(file);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fields[0], "still here");
    // Another process may stop it too.
    EXPECT_EQ(RunSessionTool({"stop", "lasting"}), "result=0\n");
    EXPECT_TRUE(WaitForProcessEnd(info.writerProcessId));
    ASSERT_TRUE(provider.WaitForNotices(2));  // this process hears of the stop through the folder watch
    // One notice comes from enabling the provider and one from the stop, so exactly two are
    // expected and the disable is the last.
    ASSERT_EQ(provider.Notices().size(), 2u);
    EXPECT_EQ(provider.Notices().back().code, WMI_DISABLE_EVENTS);
}

TEST(TraceSession, SecondStartOfTheSameNameAttachesInformation) {
    ::platform::testing::TestMachineRoot root;
    ScopedSession first(L"Shared", root.Path() / "first.etl");
    ASSERT_EQ(first.Result(), ERROR_SUCCESS);
    TraceSessionInfo info;
    // The name matches without regard to case, so this is the running session. The call fails but
    // still fills info with that session's handle and log file, and it must not create the second
    // file.
    EXPECT_EQ(StartTraceSession(Settings(L"SHARED", root.Path() / "second.etl"), &info), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(info.handle, first.Info().handle);
    EXPECT_EQ(info.logFile, root.Path() / "first.etl");
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "second.etl"));
}

// One start request that must fail with an exact code. The name is a wstring because one case
// builds it at run time.
struct BadStartCase {
    const char* label;
    std::wstring name;
    const char* file;  // below the machine root
    DWORD expected;
};

class TraceSessionBadStart : public ::testing::TestWithParam<BadStartCase> {};

TEST_P(TraceSessionBadStart, IsRefusedAndLeavesNothingRunning) {
    ::platform::testing::TestMachineRoot root;
    const BadStartCase& bad = GetParam();
    EXPECT_EQ(StartTraceSession(Settings(bad.name, root.Path() / bad.file), nullptr), bad.expected) << bad.label;
    // A refused start must not leave a session listed, whatever the reason for the refusal.
    EXPECT_TRUE(ListTraceSessions().empty());
}

// The 1024-character name is the first one too long; the test after this list shows that 1023
// still passes. Line feeds are refused in both the name and the path, with the same code as an
// empty name, while a missing folder has its own code.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceSessionBadStart,
    ::testing::Values(BadStartCase{"empty name", L"", "a.etl", ERROR_INVALID_PARAMETER},
                      BadStartCase{"line feed in name", L"two\nlines", "a.etl", ERROR_INVALID_PARAMETER},
                      BadStartCase{"name of 1024 characters", std::wstring(1024, L'n'), "a.etl",
                                   ERROR_INVALID_PARAMETER},
                      BadStartCase{"missing folder", L"session", "missing/a.etl", ERROR_PATH_NOT_FOUND},
                      BadStartCase{"line feed in path", L"session", "a\n.etl", ERROR_INVALID_PARAMETER}),
    [](const auto& info) {
        std::string name = info.param.label;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST(TraceSession, LongestNameIsAccepted) {
    ::platform::testing::TestMachineRoot root;
    ScopedSession session(std::wstring(1023, L'n'), root.Path() / "long.etl");
    EXPECT_EQ(session.Result(), ERROR_SUCCESS);
}

TEST(TraceSession, LogFileThatIsALinkIsRefused) {
    ::platform::testing::TestMachineRoot root;
    const std::filesystem::path target = root.Path() / "precious.txt";
    std::ofstream(target) << "keep me";
    std::filesystem::create_symlink(target, root.Path() / "link.etl");
    EXPECT_EQ(StartTraceSession(Settings(L"linked", root.Path() / "link.etl"), nullptr), ERROR_ACCESS_DENIED);
    // The return code alone would not show that the target was left alone. A start that opened the
    // file for writing first and refused afterwards could already have emptied it.
    std::ifstream in(target);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
}

TEST(TraceSession, ALinkAnywhereOnTheWayToTheLogFolderIsRefused) {
    ::platform::testing::TestMachineRoot root;
    std::filesystem::create_directories(root.Path() / "elsewhere/logs");
    std::filesystem::create_directory_symlink(root.Path() / "elsewhere", root.Path() / "planted");
    // Here the link is two levels above the log file, and both "logs" and the file name are
    // ordinary. Checking only the last part of the path would miss it, so every folder on the way
    // counts.
    EXPECT_EQ(StartTraceSession(Settings(L"planted", root.Path() / "planted/logs/a.etl"), nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_TRUE(std::filesystem::is_empty(root.Path() / "elsewhere/logs"));
    EXPECT_TRUE(ListTraceSessions().empty());
}

TEST(TraceSession, ALogFolderOthersMayChangeIsRefused) {
    ::platform::testing::TestMachineRoot root;
    // Only the parent folder is opened to everyone, not "logs" itself. Whoever may write to the
    // parent could rename "logs" and put another folder in its place, so the ancestors matter as
    // much as the folder that holds the file.
    std::filesystem::create_directories(root.Path() / "shared/logs");
    ::chmod((root.Path() / "shared").c_str(), 0777);
    EXPECT_EQ(StartTraceSession(Settings(L"shared", root.Path() / "shared/logs/a.etl"), nullptr), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "shared/logs/a.etl"));
}

TEST(TraceSession, AppendModeKeepsRecordsOtherModesStartEmpty) {
    ::platform::testing::TestMachineRoot root;
    const std::filesystem::path file = root.Path() / "append.etl";
    RecordingProvider provider(kProvider);
    // Runs one whole session for a single event. The session ends with the lambda, which frees the
    // name and the file for the next run. A failed ASSERT leaves only the lambda, so the checks
    // after the calls still run.
    auto runOnce = [&](std::uint32_t mode, const std::string& text) {
        TraceSessionSettings settings = Settings(L"append", file);
        settings.logFileMode = mode;
        ScopedSession session(settings);
        ASSERT_EQ(session.Result(), ERROR_SUCCESS);
        session.Enable(kProvider);
        ASSERT_EQ(provider.Send({text}), ERROR_SUCCESS);
        ASSERT_EQ(FlushTraceSession(L"append"), ERROR_SUCCESS);
    };
    runOnce(EVENT_TRACE_FILE_MODE_SEQUENTIAL, "one");
    // The file holds "one" after the first run and "one", "two" after this one. The third run
    // leaves out the append flag and leaves only "three".
    runOnce(EVENT_TRACE_FILE_MODE_SEQUENTIAL | EVENT_TRACE_FILE_MODE_APPEND, "two");
    std::vector<TraceEventRecord> records = ReadAllRecords(file);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].fields, std::vector<std::string>{"one"});
    EXPECT_EQ(records[1].fields, std::vector<std::string>{"two"});

    runOnce(EVENT_TRACE_FILE_MODE_SEQUENTIAL, "three");
    records = ReadAllRecords(file);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fields, std::vector<std::string>{"three"});
}

TEST(TraceSession, AppendingToAForeignFileIsRefused) {
    ::platform::testing::TestMachineRoot root;
    const std::filesystem::path file = root.Path() / "foreign.etl";
    std::ofstream(file) << "not a trace file at all, but long enough to hold a header";
    TraceSessionSettings settings = Settings(L"foreign", file);
    settings.logFileMode = EVENT_TRACE_FILE_MODE_APPEND;
    // Appending builds on what the file already contains, so content that is not a trace is an
    // error here. The text is long enough that the refusal cannot rest on the file being too
    // short.
    EXPECT_EQ(StartTraceSession(settings, nullptr), ERROR_INVALID_DATA);
}

TEST(TraceSession, SessionWhoseWriterDiedIsGoneAndCanStartAgain) {
    ::platform::testing::TestMachineRoot root;
    TraceSessionInfo info;
    ASSERT_EQ(StartTraceSession(Settings(L"crashing", root.Path() / "a.etl"), &info), ERROR_SUCCESS);
    // SIGKILL cannot be caught, so the writer gets no chance to remove its session files. Query
    // and list must notice by themselves that the process is gone.
    ASSERT_EQ(::kill(static_cast<pid_t>(info.writerProcessId), SIGKILL), 0);
    ASSERT_TRUE(WaitForProcessEnd(info.writerProcessId));
    TraceSessionInfo queried;
    EXPECT_EQ(QueryTraceSession(L"crashing", queried), ERROR_WMI_INSTANCE_NOT_FOUND);
    EXPECT_TRUE(ListTraceSessions().empty());
    ScopedSession again(L"crashing", root.Path() / "b.etl");
    EXPECT_EQ(again.Result(), ERROR_SUCCESS);
    // A new handle keeps the dead session and its successor apart, although they share a name.
    EXPECT_NE(again.Info().handle, info.handle);
}

TEST(TraceSession, WriterEndsWhenItsSocketDisappears) {
    ::platform::testing::TestMachineRoot root;
    TraceSessionInfo info;
    ASSERT_EQ(StartTraceSession(Settings(L"orphan", root.Path() / "a.etl"), &info), ERROR_SUCCESS);
    // The pidfd is opened while the writer is alive and stays tied to that process, even if its
    // number is reused later. It becomes readable when the process ends, which lets poll wait for
    // a process that need not be a child.
    const UniqueFd writer(static_cast<int>(::syscall(SYS_pidfd_open, info.writerProcessId, 0)));
    ASSERT_TRUE(writer.IsValid());
    // The session's files go away without a stop (a machine root that is removed).
    for (const auto& entry : std::filesystem::directory_iterator(TraceSessionFolder())) {
        if (entry.path().extension() == ".sock") std::filesystem::remove(entry.path());
    }
    pollfd ended{writer.Get(), POLLIN, 0};
    // poll returns 1 once the writer has ended and 0 if the time runs out first. Nobody sends a
    // stop here, so the writer has to notice the missing socket itself.
    EXPECT_EQ(::poll(&ended, 1, testing::kBoundMs), 1);
}

TEST(TraceSession, StopReturnsOnceTheWriterHasEnded) {
    ::platform::testing::TestMachineRoot root;
    TraceSessionInfo info;
    ASSERT_EQ(StartTraceSession(Settings(L"ending", root.Path() / "a.etl"), &info), ERROR_SUCCESS);
    const UniqueFd writer(static_cast<int>(::syscall(SYS_pidfd_open, info.writerProcessId, 0)));
    ASSERT_TRUE(writer.IsValid());
    ASSERT_EQ(StopTraceSession(L"ending"), ERROR_SUCCESS);
    pollfd ended{writer.Get(), POLLIN, 0};
    // The timeout of 0 only looks and does not wait, so the writer must already have ended when
    // StopTraceSession returns.
    EXPECT_EQ(::poll(&ended, 1, 0), 1);
}

TEST(TraceSession, ATestMachineRootStopsTheSessionsStartedInIt) {
    UniqueFd writer;
    // Beside the machine root, in a folder of its own: the shared temporary folder itself holds no log.
    struct Beside {
        std::filesystem::path folder;
        // Declared outside the inner block, so the folder is removed only after the machine root
        // is gone and the writer has been checked. The error code keeps a failed removal from
        // throwing out of the destructor.
        ~Beside() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } beside;
    std::filesystem::path log;
    {
        ::platform::testing::TestMachineRoot root;
        // A sibling of the root named after it, so removing the root does not take the log's
        // folder along.
        beside.folder = root.Path().parent_path() / (root.Path().filename().string() + "-kept");
        std::filesystem::create_directory(beside.folder);
        log = beside.folder / "kept.etl";
        // Started by another program, as a test that runs `install` does.
        ASSERT_EQ(RunSessionTool({"start", "left behind", log.string()}), "result=0\n");
        TraceSessionInfo info;
        ASSERT_EQ(QueryTraceSession(L"left behind", info), ERROR_SUCCESS);
        // The descriptor has to be taken inside the block, while the session can still be queried,
        // and is kept outside it for the check afterwards.
        writer.Reset(static_cast<int>(::syscall(SYS_pidfd_open, info.writerProcessId, 0)));
        ASSERT_TRUE(writer.IsValid());
    }
    pollfd ended{writer.Get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 0), 1) << "the writer outlived the test's machine root";
}

TEST(TraceSession, SwitchingTheFileCompletesTheOldOne) {
    ::platform::testing::TestMachineRoot root;
    RecordingProvider provider(kProvider);
    ScopedSession session(L"switch", root.Path() / "first.etl");
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    session.Enable(kProvider);
    ASSERT_EQ(provider.Send({"before"}), ERROR_SUCCESS);
    ASSERT_EQ(SwitchTraceLogFile(L"switch", root.Path() / "second.etl"), ERROR_SUCCESS);
    // The provider is not enabled again after the switch, and nothing was flushed before it. So
    // the switch must put "before" into the first file and keep the provider enabled for the
    // second.
    ASSERT_EQ(provider.Send({"after"}), ERROR_SUCCESS);
    ASSERT_EQ(FlushTraceSession(L"switch"), ERROR_SUCCESS);

    const auto first = ReadAllRecords(root.Path() / "first.etl");
    const auto second = ReadAllRecords(root.Path() / "second.etl");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].fields[0], "before");
    EXPECT_EQ(second[0].fields[0], "after");
    TraceSessionInfo info;
    ASSERT_EQ(QueryTraceSession(L"switch", info), ERROR_SUCCESS);
    EXPECT_EQ(info.logFile, root.Path() / "second.etl");
}

TEST(TraceSession, FullFileLosesEventsAndStaysReadable) {
    ::platform::testing::TestMachineRoot root;
    RecordingProvider provider(kProvider);
    TraceSessionSettings settings = Settings(L"small", root.Path() / "small.etl");
    settings.maximumFileSizeMb = 1;
    ScopedSession session(settings);
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    session.Enable(kProvider);
    const std::string big(8000, 'x');
    // The texts alone come to 200 * 8000 = 1,600,000 bytes against a limit of 1,048,576, so at
    // most 131 events fit and some must be lost. Send still reports success for the lost ones;
    // only the statistics show them.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(provider.Send({big}), ERROR_SUCCESS);
    TraceSessionStatistics statistics;
    ASSERT_EQ(FlushTraceSession(L"small", &statistics), ERROR_SUCCESS);
    EXPECT_EQ(statistics.eventsWritten + statistics.eventsLost, 200u);
    EXPECT_GT(statistics.eventsLost, 0u);
    EXPECT_LE(std::filesystem::file_size(settings.logFile), 1024u * 1024u);
    // Reading back exactly the written count shows that the limit falls between records and leaves
    // no half-written one at the end.
    EXPECT_EQ(ReadAllRecords(settings.logFile).size(), statistics.eventsWritten);
}

}  // namespace
}  // namespace trace_session_test
}  // namespace platform::trace
