/*
 * Runs the trace program as a child process and checks its printed lines and exit codes. Sessions
 * started from the test process supply the logs: a provider sends records, the session is stopped
 * or flushed, and the program then reads the file or follows the running session. One test skips
 * all that and formats a record held in memory. Records sent directly are expected under uid 0 and
 * this process's id, while those sent as another user must come out marked FOREIGN. A dumped log
 * is stopped first, so that its file is complete.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "ProcessTestPrograms.h"
#include "TraceTestSupport.h"
#include "platform/core/Thread.h"
#include "platform/process/Process.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/trace/TraceRecordText.h"

namespace platform::trace {
namespace trace_log_program_test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::MakeGuid;
using testing::RecordingProvider;
using testing::ScopedSession;

const GUID kProvider = MakeGuid(0x106F11E5);
const std::filesystem::path kTraceProgram = QDX_TRACE_PROGRAM;

// The fields of one record of the system's log call.
std::vector<std::string> LogCall(const std::string& module, const std::string& source, std::int32_t line,
                                 const std::string& message) {
    // Eight texts but ten fields: the lengths come first, and the line number goes between
    // "Function" and "install". The placeholders are fixed because the tests look only at module,
    // source, line and message.
    const std::vector<std::string> texts = {module, source, "Function", "install", "1.0.0.0", "Core", "main",
                                            message};
    // One 16-bit length for each text, in the order of the texts; the line number has no entry.
    // For Flows.cpp with the message "two\nlines" they are 7, 9, 8, 7, 7, 4, 4, 9, so the first
    // field is 16 bytes. A text must stay below 65536 bytes to keep its length.
    std::uint16_t lengths[8];
    for (int i = 0; i < 8; ++i) lengths[i] = static_cast<std::uint16_t>(texts[i].size());
    // The lengths and the line number are raw bytes that contain zeros, so both strings are built
    // with an explicit size; built as C strings they would end at the first zero.
    return {std::string(reinterpret_cast<const char*>(lengths), sizeof(lengths)), texts[0], texts[1], texts[2],
            std::string(reinterpret_cast<const char*>(&line), sizeof(line)), texts[3], texts[4], texts[5],
            texts[6], texts[7]};
}

struct ProgramOutput {
    // Stays -1 until the wait has returned, so it can't pass for a success.
    std::int32_t exitCode = -1;
    std::vector<std::string> out;
    std::vector<std::string> problems;
};

// A line counts only once its line break has arrived: "a\nb" gives just "a", and empty text gives
// no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

ProgramOutput RunTrace(const std::vector<std::string>& arguments) {
    ::platform::testing::TestPipe out, problems;
    ProcessOptions options;
    options.arguments = arguments;
    options.stdoutFd = out.write.Get();
    options.stderrFd = problems.write.Get();
    std::error_code error;
    Process program = Process::Start(kTraceProgram, options, error);
    // The write ends held here must be closed before reading. A pipe reports its end only when no
    // writer is left, so a copy still open in this process would keep the reads below waiting
    // after the program has ended.
    out.write.Reset();
    problems.write.Reset();
    EXPECT_FALSE(error) << error.message();
    ProgramOutput result;
    // The pipes are emptied before the wait, because a program blocked on a full pipe would not
    // end.
    result.out = Lines(::platform::testing::ReadAll(out.read.Get()));
    result.problems = Lines(::platform::testing::ReadAll(problems.read.Get()));
    const ProcessWaitResult waited = program.Wait(std::chrono::milliseconds(testing::kBoundMs));
    EXPECT_EQ(waited.status, ProcessWaitStatus::Finished);
    result.exitCode = waited.exitCode;
    return result;
}

// A real session's log with three records: an error and a warning of the log call, and one of another layout.
std::filesystem::path WriteRealLog(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "real.etl";
    RecordingProvider provider(kProvider);
    ScopedSession session(L"real", file);
    EXPECT_EQ(session.Result(), ERROR_SUCCESS);
    // Enabled before the first send, at a level above those of the three records, 4 and 2.
    session.Enable(kProvider, 6);
    // The log call's own scale: 4 error, 2 warning.
    EXPECT_EQ(provider.Send(LogCall("install", "InstallerMain.cpp", 42, "could not open the archive"), 4),
              ERROR_SUCCESS);
    // The line break inside the message is deliberate: the dump must show it as a backslash and an
    // n, so that one record stays one line.
    EXPECT_EQ(provider.Send(LogCall("install", "Flows.cpp", 7, "two\nlines"), 2), ERROR_SUCCESS);
    // The same level 4 reads differently here: ERROR for a record of the log call, INFO for this
    // other layout.
    EXPECT_EQ(provider.Send({"plain", "fields"}, 4), ERROR_SUCCESS);
    // Stopped before the path is returned, so callers can dump, cut or damage a file that nobody
    // is still writing.
    EXPECT_EQ(StopTraceSession(L"real"), ERROR_SUCCESS);
    return file;
}

// Where each record of a file starts.
std::vector<std::uint64_t> RecordOffsets(const std::filesystem::path& file) {
    // Offset is asked after each successful read and gives the start of the record just read, not
    // the place behind it. Reading ends at the first status other than Ok, so callers check for
    // three offsets before they use them.
    std::vector<std::uint64_t> offsets;
    TraceFileReader reader(file);
    TraceEventRecord record;
    while (reader.Next(record) == TraceFileReader::Status::Ok) offsets.push_back(reader.Offset());
    return offsets;
}

const std::string kTime = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";

TEST(TraceLogProgram, DumpPrintsOneLinePerRecordOfARealSession) {
    ::platform::testing::TestMachineRoot root;
    const std::filesystem::path file = WriteRealLog(root.Path());
    const ProgramOutput dump = RunTrace({"dump", file.string()});
    EXPECT_EQ(dump.exitCode, 0);
    EXPECT_TRUE(dump.problems.empty()) << ::testing::PrintToString(dump.problems);
    // Process id and thread id as the record states them, then the sender in brackets. For process
    // 1234 it matches "1234/1240 [uid 0 pid 1234]"; the thread id is left open, but both process
    // ids must be this one.
    const std::string who = std::to_string(::getpid()) + "/[0-9]+ \\[uid 0 pid " + std::to_string(::getpid()) + "\\]";
    EXPECT_THAT(dump.out, ElementsAre(MatchesRegex(kTime + " " + who +
                                                   " ERROR install InstallerMain\\.cpp:42 could not open the archive"),
                                      MatchesRegex(kTime + " " + who + " WARNING install Flows\\.cpp:7 two\\\\nlines"),
                                      MatchesRegex(kTime + " " + who + " INFO \\{.*\\} type 1 plain \\| fields")));
}

// The expected lines spell this number out as "uid 54321", so a change here has to be made there
// too.
constexpr uid_t kOtherUser = 54321;

// Another user's record that claims to be the installer's, down to its process id, is shown with the sender the
// kernel named and marked; root's is not.
TEST(TraceLogProgram, DumpShowsEachRecordsSenderAndMarksAnotherUsersRecords) {
    ::platform::testing::TestMachineRoot root;
    const std::filesystem::path file = root.Path() / "mixed.etl";
    RecordingProvider provider(kProvider);
    ScopedSession session(L"mixed", file);
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    session.Enable(kProvider, 6);
    ASSERT_EQ(provider.Send(LogCall("install", "InstallerMain.cpp", 42, "root's own"), 4), ERROR_SUCCESS);
    const auto self = static_cast<std::uint32_t>(::getpid());
    // The datagram carries this process's id as its own claim, while the call returns the id of
    // the process that really sent it. The dump must show both: the claim before the bracket, the
    // true sender inside it.
    const pid_t sender = testing::SendAsUser(
        testing::OnlySessionSocket(), kOtherUser,
        {testing::EventDatagram(LogCall("install", "InstallerMain.cpp", 42, "forged"), 4, self)});
    ASSERT_NE(sender, 0);
    ASSERT_EQ(StopTraceSession(L"mixed"), ERROR_SUCCESS);

    const ProgramOutput dump = RunTrace({"dump", file.string()});
    EXPECT_EQ(dump.exitCode, 0);
    const std::string pid = std::to_string(self);
    EXPECT_THAT(dump.out,
                ElementsAre(MatchesRegex(kTime + " " + pid + "/[0-9]+ \\[uid 0 pid " + pid +
                                         "\\] ERROR install InstallerMain\\.cpp:42 root's own"),
                            MatchesRegex(kTime + " " + pid + "/" + pid + " \\[FOREIGN uid 54321 pid " +
                                         std::to_string(sender) + "\\] ERROR install InstallerMain\\.cpp:42 forged")));
}

TEST(TraceLogProgram, ARecordWithoutSenderCredentialsIsForeign) {
    TraceEventRecord record;
    record.processId = 10;
    record.threadId = 11;
    record.level = 3;
    record.fields = LogCall("install", "Main.cpp", 1, "who sent this");
    // Without credentials there is no user to compare, and the record counts as foreign rather
    // than as root's. The second half changes only the sender, to uid 0, and the mark goes away.
    record.senderUserId = kNoSenderUserId;
    EXPECT_TRUE(IsForeignTraceRecord(record));
    EXPECT_THAT(FormatTraceRecord(record), HasSubstr(" 10/11 [FOREIGN no sender credentials] INFO install Main.cpp:1 "));
    record.senderUserId = 0;
    record.senderProcessId = 10;
    EXPECT_FALSE(IsForeignTraceRecord(record));
    EXPECT_THAT(FormatTraceRecord(record), HasSubstr(" 10/11 [uid 0 pid 10] INFO install Main.cpp:1 "));
}

TEST(TraceLogProgram, DumpSaysWhereAFileIsCutShort) {
    ::platform::testing::TestMachineRoot root;
    const std::filesystem::path file = WriteRealLog(root.Path());
    const std::vector<std::uint64_t> offsets = RecordOffsets(file);
    ASSERT_EQ(offsets.size(), 3u);
    // Three bytes off the end damage only the last record and leave its start where it was, so the
    // offset taken before the cut is the one the message must name. The two records before it are
    // still printed, yet the exit code is 1.
    std::filesystem::resize_file(file, std::filesystem::file_size(file) - 3);
    const ProgramOutput dump = RunTrace({"dump", file.string()});
    EXPECT_EQ(dump.exitCode, 1);
    EXPECT_EQ(dump.out.size(), 2u);
    EXPECT_THAT(dump.problems, ElementsAre(file.string() + ": cut short at byte " + std::to_string(offsets[2]) +
                                           ": the last record is incomplete"));
}

TEST(TraceLogProgram, DumpSaysWhereRecordsAreDamagedAndGoesOn) {
    ::platform::testing::TestMachineRoot root;
    const std::filesystem::path file = WriteRealLog(root.Path());
    const std::vector<std::uint64_t> offsets = RecordOffsets(file);
    ASSERT_EQ(offsets.size(), 3u);
    {
        // The inner block closes the stream, so the changed bytes are in the file before the
        // program opens it.
        std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
        // The first record's event is damaged inside a whole frame; the second frame's header is overwritten.
        bytes.seekp(static_cast<std::streamoff>(offsets[0] + sizeof(TraceFrameHeader)));
        bytes.write("XXXX", 4);
        // Here the header itself is lost, so the reader has to search for the next whole record.
        // That is the third, which is why the message runs from the second offset to the third.
        bytes.seekp(static_cast<std::streamoff>(offsets[1]));
        bytes.write("garbage!", 8);
    }
    const ProgramOutput dump = RunTrace({"dump", file.string()});
    EXPECT_EQ(dump.exitCode, 1);
    EXPECT_THAT(dump.problems,
                ElementsAre(file.string() + ": the record at byte " + std::to_string(offsets[0]) +
                                " is damaged and was skipped",
                            file.string() + ": damaged from byte " + std::to_string(offsets[1]) + " to byte " +
                                std::to_string(offsets[2]) + "; going on with the next whole record"));
    // Both log call records are lost to the damage; the third shows that reading went on behind
    // it.
    EXPECT_THAT(dump.out, ElementsAre(HasSubstr("plain | fields")));
}

TEST(TraceLogProgram, DumpRefusesAFileThatIsNoLog) {
    ::platform::testing::TestMachineRoot root;
    const std::filesystem::path text = root.Path() / "notes.txt";
    std::ofstream(text) << "just some words that are not a trace log";
    // Two bad files in one run: the first refusal must not keep the second file from being looked
    // at and reported.
    const ProgramOutput dump = RunTrace({"dump", text.string(), (root.Path() / "missing.etl").string()});
    EXPECT_EQ(dump.exitCode, 1);
    EXPECT_THAT(dump.problems, ElementsAre(text.string() + ": not a trace log file",
                                           (root.Path() / "missing.etl").string() + ": cannot be read"));
}

// Reads lines from a pipe until one contains `text`; false when the bound passes first.
bool ReadUntil(int fd, const std::string& text, std::string& seen) {
    // What was read stays in `seen` across calls, so text that came along with an earlier read is
    // found without waiting again.
    while (seen.find(text) == std::string::npos) {
        pollfd readable{fd, POLLIN, 0};
        // The bound applies to each wait, not to the whole call. A timeout and a failed poll both
        // give up here; a closed pipe wakes the poll and then ends at the read of zero bytes.
        if (::poll(&readable, 1, testing::kBoundMs) != 1) return false;
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

TEST(TraceLogProgram, FollowPrintsTheRecordsOfARunningSessionAsTheyArriveUntilItEnds) {
    ::platform::testing::TestMachineRoot root;
    RecordingProvider provider(kProvider);
    ScopedSession session(L"followed", root.Path() / "followed.etl");
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    session.Enable(kProvider, 5);
    ASSERT_EQ(provider.Send(LogCall("install", "Before.cpp", 1, "already there")), ERROR_SUCCESS);
    // Flushed before the follower starts, so the first line it prints stands for a record logged
    // earlier.
    ASSERT_EQ(FlushTraceSession(L"followed"), ERROR_SUCCESS);

    ::platform::testing::TestPipe out;
    ProcessOptions options;
    options.arguments = {"follow", "followed"};
    options.stdoutFd = out.write.Get();
    std::error_code error;
    Process follower = Process::Start(kTraceProgram, options, error);
    out.write.Reset();
    ASSERT_FALSE(error) << error.message();

    std::string seen;
    // Each record is awaited before the next is sent, which proves that the follower prints while
    // the session runs and fixes the order of the lines compared at the end.
    ASSERT_TRUE(ReadUntil(out.read.Get(), "already there", seen)) << seen;
    ASSERT_EQ(provider.Send(LogCall("install", "Later.cpp", 2, "arrived later")), ERROR_SUCCESS);
    ASSERT_TRUE(ReadUntil(out.read.Get(), "arrived later", seen)) << seen;
    // This record claims process id 1, but the expected line names the id returned here, that of
    // the real sender.
    const pid_t other = testing::SendAsUser(
        testing::OnlySessionSocket(), kOtherUser,
        {testing::EventDatagram(LogCall("install", "Other.cpp", 4, "from another user"), 4, 1)});
    ASSERT_NE(other, 0);
    ASSERT_TRUE(ReadUntil(out.read.Get(), "from another user", seen)) << seen;
    // The last record before the stop is printed, and the follower ends with the session.
    ASSERT_EQ(provider.Send(LogCall("install", "Last.cpp", 3, "the last one")), ERROR_SUCCESS);
    ASSERT_EQ(StopTraceSession(L"followed"), ERROR_SUCCESS);
    // Returns once the follower has closed its output, and adds the rest to what was already read,
    // so the comparison below covers everything it printed.
    seen += ::platform::testing::ReadAll(out.read.Get());
    const ProcessWaitResult ended = follower.Wait(std::chrono::milliseconds(testing::kBoundMs));
    EXPECT_EQ(ended.status, ProcessWaitStatus::Finished);
    EXPECT_EQ(ended.exitCode, 0);
    // The bracket stands directly before "uid", so a line marked FOREIGN can't match this text.
    const std::string root_sender = "[uid 0 pid " + std::to_string(::getpid()) + "] ";
    EXPECT_THAT(Lines(seen),
                ElementsAre(AllOf(HasSubstr(root_sender), HasSubstr("Before.cpp:1 already there")),
                            AllOf(HasSubstr(root_sender), HasSubstr("Later.cpp:2 arrived later")),
                            HasSubstr("[FOREIGN uid 54321 pid " + std::to_string(other) +
                                      "] ERROR install Other.cpp:4 from another user"),
                            AllOf(HasSubstr(root_sender), HasSubstr("Last.cpp:3 the last one"))));
}

TEST(TraceLogProgram, FollowOfASessionThatDoesNotRunSaysSo) {
    ::platform::testing::TestMachineRoot root;
    const ProgramOutput follow = RunTrace({"follow", "nobody"});
    EXPECT_EQ(follow.exitCode, 1);
    EXPECT_THAT(follow.problems, ElementsAre("qdx-trace: no session named \"nobody\" runs"));
}

TEST(TraceLogProgram, ListsAndStopsSessions) {
    ::platform::testing::TestMachineRoot root;
    TraceSessionInfo info;
    // Started without a scoped session, because the program, a different process, is the one meant
    // to stop it.
    ASSERT_EQ(StartTraceSession(testing::Settings(L"to stop", root.Path() / "stop.etl"), &info), ERROR_SUCCESS);
    const ProgramOutput list = RunTrace({"list"});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_THAT(list.out, ElementsAre("to stop\t" + (root.Path() / "stop.etl").string() + "\twriter " +
                                      std::to_string(info.writerProcessId)));
    EXPECT_EQ(RunTrace({"stop", "to stop"}).exitCode, 0);
    EXPECT_TRUE(ListTraceSessions().empty());
    // Leaving the list is not enough: the session's writer process must have ended too.
    EXPECT_TRUE(testing::WaitForProcessEnd(info.writerProcessId, 0));
    // The name is gone by now, so a second stop has to fail instead of reporting success.
    EXPECT_EQ(RunTrace({"stop", "to stop"}).exitCode, 1);
}

}  // namespace
}  // namespace trace_log_program_test
}  // namespace platform::trace
