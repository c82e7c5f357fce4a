/*
 * Checks the provider side of tracing: registration, the enable and disable notices a provider
 * gets, and the way of its events into the log files of the sessions that enabled it. Some tests
 * use a RecordingProvider in this process; others start the trace_emit program through
 * StartEmitter and follow its progress by the lines it prints, read with LineReader. Those lines
 * set the order of steps between the two processes, so a test enables, flushes or stops only once
 * the child has reached the right point. After a flush the records are read back, and
 * ExpectEmitterRecords compares a child's records with the text Pattern computes for them.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "ProcessTestPrograms.h"
#include "TraceTestSupport.h"
#include "platform/core/LastError.h"
#include "platform/process/Process.h"
#include "platform/process/ProcessInfo.h"
#include "platform/testing/SharedProgramCopy.h"
#include "platform/testing/TestMachineRoot.h"

namespace platform::trace {
namespace {

using testing::kBoundMs;
using testing::MakeGuid;
using testing::ReadAllRecords;
using testing::RecordingProvider;
using testing::ScopedSession;
using testing::Settings;

// Providers register under this GUID and sessions enable it; the records carry kEventClass
// instead. The two differ, so a mix-up between them shows in the checks.
const GUID kControl = MakeGuid(0xC0117201);
const GUID kEventClass = MakeGuid(0xE7E27C1A);

// Reads a child's output line by line, each with a bound.
class LineReader {
public:
    // The descriptor is borrowed: the reader never closes it, so its owner must keep it open while
    // lines are read.
    explicit LineReader(int fd) : fd_(fd) {}
    // Returns the next line without its newline, or nothing on a time-out, a read error or the end
    // of the output. Text after the last newline is not returned as a line.
    std::optional<std::string> Next() {
        // The deadline is set once for the whole line, so a child that sends single bytes slowly
        // cannot stretch the bound.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
        for (;;) {
            // The buffer is searched before any read because one read may bring several lines.
            // After "registered\nsent\n" the second call finds "sent" here without touching the
            // pipe.
            if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd readable{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
            char chunk[256];
            const ssize_t got = ::read(fd_, chunk, sizeof(chunk));
            // At the end of the output poll reports the descriptor as ready and read returns 0, so
            // a child that has exited ends the wait at once.
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

struct Child {
    Process process;
    ::platform::testing::TestPipe input;
    ::platform::testing::TestPipe output;
    // Holds only the number of the descriptor in output.read, so it works only while that end of
    // the pipe stays open.
    std::unique_ptr<LineReader> lines;
};

// Starts trace_emit with both its standard streams on pipes and returns without waiting for it.
// The four fixed arguments come first, then the options in extra. A caller reads "registered" from
// lines before it relies on the child's provider.
Child StartEmitter(unsigned count, const std::string& tag, std::vector<std::string> extra = {},
                   std::optional<ProcessCredentials> credentials = std::nullopt,
                   const std::filesystem::path& program = ::platform::testing::TestProgram("trace_emit")) {
    Child child;
    ProcessOptions options;
    options.arguments = {GuidToString(kControl), GuidToString(kEventClass), std::to_string(count), tag};
    options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
    options.stdinFd = child.input.read.Get();
    options.stdoutFd = child.output.write.Get();
    options.credentials = credentials;
    std::error_code error;
    child.process = Process::Start(program, options, error);
    // A failed start is recorded but does not leave the function, since a gtest ASSERT cannot be
    // used where a value is returned. The caller then gets no lines.
    EXPECT_FALSE(error) << error.message();
    child.input.read.Reset();
    // The child has its own copy of this end. If the parent kept one open, the pipe would never
    // report its end and Next would wait out its whole bound after the child had gone.
    child.output.write.Reset();
    child.lines = std::make_unique<LineReader>(child.output.read.Get());
    return child;
}

// Computes the text expected in the third field of a record, which must match what the emitter
// sends. The length runs from 0 to 3000: index 0 gives an empty text, index 1 gives 613 characters
// and index 5 gives 3065 % 3001 = 64. The letters shift with the index and the length of the tag;
// for "left" and index 1 the first is 'a' + 5, an 'f'.
std::string Pattern(const std::string& tag, unsigned index) {
    std::string text((index * 613u) % 3001u, '\0');
    for (std::size_t k = 0; k < text.size(); ++k) text[k] = static_cast<char>('a' + (k + index + tag.size()) % 26);
    return text;
}

// Every record of the emitters is whole and each emitter's records are in order and complete.
void ExpectEmitterRecords(const std::vector<TraceEventRecord>& records,
                          const std::map<std::string, std::uint32_t>& pidOfTag, unsigned count) {
    // Holds the index expected next for each tag. Records of different emitters may be mixed in
    // the file, while those of one emitter must count up from 0 without a gap.
    std::map<std::string, unsigned> next;
    for (const TraceEventRecord& record : records) {
        // The size is asserted before the fields are read by index. A failed ASSERT leaves only
        // this function; the calling test goes on.
        ASSERT_EQ(record.fields.size(), 3u);
        const std::string& tag = record.fields[0];
        ASSERT_TRUE(pidOfTag.count(tag)) << tag;
        const unsigned index = next[tag]++;
        EXPECT_EQ(record.fields[1], std::to_string(index));
        EXPECT_EQ(record.fields[2], Pattern(tag, index)) << tag << " " << index;
        EXPECT_EQ(record.processId, pidOfTag.at(tag));
        EXPECT_EQ(record.senderProcessId, pidOfTag.at(tag));
        EXPECT_EQ(record.guid, kEventClass);
    }
    // Finds records missing at the end, which the loop above cannot notice. A tag without any
    // record gets 0 from next[tag] and fails here too.
    for (const auto& [tag, pid] : pidOfTag) EXPECT_EQ(next[tag], count) << tag;
}

// Follows one provider through two sessions. A notice is expected only when the combined level or
// flags change: the first enable, the second session, its disable and the stop of the last
// enabling session make four.
TEST(TraceProvider, EnableNoticesFollowTheSessions) {
    ::platform::testing::TestMachineRoot root;
    RecordingProvider provider(kControl);
    ASSERT_EQ(provider.Result(), ERROR_SUCCESS);
    EXPECT_NE(provider.Registration(), 0u);
    EXPECT_TRUE(provider.Notices().empty());

    ScopedSession first(L"first", root.Path() / "first.etl");
    ASSERT_EQ(first.Result(), ERROR_SUCCESS);
    EXPECT_TRUE(provider.Notices().empty());  // a session that does not enable it changes nothing

    first.Enable(kControl, 4, 0x10);
    ASSERT_EQ(provider.Notices().size(), 1u);  // told before the enable call returned
    auto notice = provider.Notices().back();
    EXPECT_EQ(notice.code, WMI_ENABLE_EVENTS);
    EXPECT_NE(notice.logger, 0u);
    EXPECT_NE(notice.logger, INVALID_PROCESSTRACE_HANDLE);
    EXPECT_EQ(notice.level, 4);
    EXPECT_EQ(notice.flags, 0x10u);

    // A second session: the highest level and all flags count.
    ScopedSession second(L"second", root.Path() / "second.etl");
    ASSERT_EQ(second.Result(), ERROR_SUCCESS);
    // The flags are 64 bits wide here, but the notice carries the low 32. The upper bit is
    // dropped, and 0x10 | 0x03 gives the 0x13 expected below.
    second.Enable(kControl, 5, 0x0100000003ull);
    ASSERT_EQ(provider.Notices().size(), 2u);
    notice = provider.Notices().back();
    EXPECT_EQ(notice.code, WMI_ENABLE_EVENTS);
    EXPECT_EQ(notice.level, 5);
    EXPECT_EQ(notice.flags, 0x13u);

    // The same enable again is no news.
    second.Enable(kControl, 5, 0x0100000003ull);
    EXPECT_EQ(provider.Notices().size(), 2u);

    // The first session still enables the provider, so it hears of a lower level, from 5 back to
    // 4, and not of a disable.
    ASSERT_EQ(EnableTraceProvider(L"second", TraceProviderEnable{kControl}, false), ERROR_SUCCESS);
    ASSERT_EQ(provider.Notices().size(), 3u);
    EXPECT_EQ(provider.Notices().back().level, 4);

    // Stopping a session withdraws its enables as well, and as no other session enables the
    // provider now, the notice is a disable.
    ASSERT_EQ(StopTraceSession(L"first"), ERROR_SUCCESS);
    ASSERT_EQ(provider.Notices().size(), 4u);
    notice = provider.Notices().back();
    EXPECT_EQ(notice.code, WMI_DISABLE_EVENTS);
    EXPECT_EQ(notice.level, 0);
}

TEST(TraceProvider, RegistrationWhileEnabledIsToldAtOnce) {
    ::platform::testing::TestMachineRoot root;
    ScopedSession session(L"early", root.Path() / "early.etl");
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    session.Enable(kControl, 3, 7);
    // The provider registers after the enable, and its notice must be there when the constructor
    // returns, with no further change to the session.
    RecordingProvider provider(kControl);
    ASSERT_EQ(provider.Result(), ERROR_SUCCESS);
    ASSERT_EQ(provider.Notices().size(), 1u);
    EXPECT_EQ(provider.Notices()[0].code, WMI_ENABLE_EVENTS);
    EXPECT_EQ(provider.Notices()[0].level, 3);
    EXPECT_EQ(provider.Notices()[0].flags, 7u);
}

TEST(TraceProvider, EventCarriesHeaderAndFieldsExactly) {
    ::platform::testing::TestMachineRoot root;
    RecordingProvider provider(kControl);
    ScopedSession session(L"exact", root.Path() / "exact.etl");
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    session.Enable(kControl);
    // The length is given because the text holds a zero byte, at which a constructor taking only
    // the pointer would stop. Together with the empty and the 8192-byte field this shows that
    // fields are kept by length.
    const std::string binary("a\0b\xff", 4);
    ASSERT_EQ(provider.Send({"first", "", binary, std::string(8192, 'm')}, 6), ERROR_SUCCESS);
    ASSERT_EQ(FlushTraceSession(L"exact"), ERROR_SUCCESS);

    const auto records = ReadAllRecords(root.Path() / "exact.etl");
    ASSERT_EQ(records.size(), 1u);
    const TraceEventRecord& record = records[0];
    EXPECT_EQ(record.fields, (std::vector<std::string>{"first", "", binary, std::string(8192, 'm')}));
    EXPECT_EQ(record.dataTypes, (std::vector<std::uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(record.guid, kEventClass);
    EXPECT_EQ(record.type, 1);
    EXPECT_EQ(record.level, 6);
    EXPECT_EQ(record.classVersion, 6);
    EXPECT_EQ(record.flags, WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR);
    // The process and thread in the event's header and the sender noted with it are checked
    // separately; here both processes are this one.
    EXPECT_EQ(record.processId, CurrentProcessId());
    EXPECT_EQ(record.threadId, CurrentThreadId());
    EXPECT_EQ(record.senderProcessId, CurrentProcessId());
    EXPECT_EQ(record.senderUserId, ::geteuid());
    EXPECT_NE(record.timeStamp, 0);
    // The time of receipt must not lie before the time stamp of the event, so the two have to be
    // comparable values.
    EXPECT_GE(record.receiveTime, record.timeStamp);
}

TEST(TraceProvider, EventsReachEveryEnablingSessionAndOnlyThose) {
    ::platform::testing::TestMachineRoot root;
    RecordingProvider provider(kControl);
    ScopedSession a(L"a", root.Path() / "a.etl");
    ScopedSession b(L"b", root.Path() / "b.etl");
    ScopedSession c(L"c", root.Path() / "c.etl");
    a.Enable(kControl);
    b.Enable(kControl);
    c.Enable(MakeGuid(0x07E4));  // another provider
    ASSERT_EQ(provider.Send({"to both"}), ERROR_SUCCESS);
    // Session c is flushed too, so its empty file means that no event reached it, and not that one
    // is still waiting to be written.
    for (const wchar_t* name : {L"a", L"b", L"c"}) ASSERT_EQ(FlushTraceSession(name), ERROR_SUCCESS);
    EXPECT_EQ(ReadAllRecords(root.Path() / "a.etl").size(), 1u);
    EXPECT_EQ(ReadAllRecords(root.Path() / "b.etl").size(), 1u);
    EXPECT_EQ(ReadAllRecords(root.Path() / "c.etl").size(), 0u);
}

TEST(TraceProvider, EventWithoutAnySessionIsDroppedWithSuccess) {
    ::platform::testing::TestMachineRoot root;
    RecordingProvider provider(kControl);
    {
        ScopedSession session(L"brief", root.Path() / "brief.etl");
        session.Enable(kControl);
    }
    // One notice came from the enable and one from the end of the scope, where ScopedSession
    // stopped its session.
    ASSERT_EQ(provider.Notices().size(), 2u);
    EXPECT_EQ(provider.Notices().back().code, WMI_DISABLE_EVENTS);
    // The logger handle stays valid for the registration; nothing is there to take the event.
    EXPECT_EQ(provider.Send({"nobody listens"}), ERROR_SUCCESS);
}

// The size goes into the header of the event and fieldLength into each of its fields, so a case
// can be wrong in its layout or in the amount of data it points to.
struct BadEventCase {
    const char* label;
    std::uint16_t size;
    std::uint32_t flags;
    std::uint32_t fieldLength;
    DWORD expected;
};

class TraceProviderBadEvent : public ::testing::TestWithParam<BadEventCase> {};

TEST_P(TraceProviderBadEvent, IsRefused) {
    ::platform::testing::TestMachineRoot root;
    RecordingProvider provider(kControl);
    ScopedSession session(L"bad", root.Path() / "bad.etl");
    session.Enable(kControl);
    // The text really has 70000 bytes, so even the largest length in the cases describes memory
    // that exists.
    static std::string big(70000, 'b');
    // The fields must follow the header directly, since the header's Size tells how many of them
    // belong to the event. There is one more than MAX_MOF_FIELDS, so that the case with too many
    // fields still lies within this object.
    struct {
        EVENT_TRACE_HEADER header;
        MOF_FIELD fields[MAX_MOF_FIELDS + 1];
    } event{};
    const BadEventCase& bad = GetParam();
    event.header.Size = bad.size;
    event.header.Flags = bad.flags;
    // All fields are filled whatever the size says, so a refusal comes from the size or the length
    // and not from an empty field.
    for (MOF_FIELD& field : event.fields) {
        field = MOF_FIELD{reinterpret_cast<std::uintptr_t>(big.data()), bad.fieldLength, 0};
    }
    EXPECT_EQ(TraceEvent(provider.Logger(), &event.header), bad.expected) << bad.label;
    ASSERT_EQ(FlushTraceSession(L"bad"), ERROR_SUCCESS);
    // A refused event must leave nothing in the log, not even a part of it.
    EXPECT_TRUE(ReadAllRecords(root.Path() / "bad.etl").empty());
}

// The header takes 48 bytes and a field 16. So 47 is one byte short, 56 ends in the middle of a
// field, and 48 + 17 * 16 = 320 holds one field too many. In the last case the event itself is
// well formed with 64 bytes, but its one field points to 70000 bytes of data.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceProviderBadEvent,
    ::testing::Values(
        BadEventCase{"size below the header", 47, WNODE_FLAG_USE_MOF_PTR, 1, ERROR_INVALID_PARAMETER},
        BadEventCase{"partial field", 48 + 8, WNODE_FLAG_USE_MOF_PTR, 1, ERROR_INVALID_PARAMETER},
        BadEventCase{"seventeen fields", 48 + 17 * 16, WNODE_FLAG_USE_MOF_PTR, 1, ERROR_INVALID_PARAMETER},
        BadEventCase{"event above the limit", 48 + 16, WNODE_FLAG_USE_MOF_PTR, 70000, ERROR_INVALID_PARAMETER}),
    [](const auto& info) {
        // The labels contain spaces, which gtest does not accept in a test name, so each character
        // that is not a letter or digit becomes an underscore.
        std::string name = info.param.label;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// A provider that unregisters itself from its first enable notice.
struct SelfRemovingProvider {
    // Filled in by the registration call and read by the callback, so the provider must be
    // registered before a session enables it.
    TRACEHANDLE registration = 0;
    std::atomic<int> calls{0};
    TRACEHANDLE logger = 0;
    // Starts as an error, so a callback that never ran cannot pass for a successful unregistering.
    DWORD unregisterResult = ERROR_INVALID_PARAMETER;

    static std::uint32_t Callback(std::uint32_t, void* context, std::uint32_t*, void* buffer) {
        auto* self = static_cast<SelfRemovingProvider*>(context);
        ++self->calls;
        // The handle is taken from the notice before the provider unregisters, and kept so that
        // the test can try it afterwards.
        self->logger = GetTraceLoggerHandle(buffer);
        self->unregisterResult = UnregisterTraceGuids(self->registration);
        return 0;
    }
};

// The callback runs inside the enable call and calls back into the tracing code. The enable must
// still return, which it could not if a lock needed for unregistering were held during the notice.
TEST(TraceProvider, CallbackMayUnregisterItsOwnProvider) {
    ::platform::testing::TestMachineRoot root;
    ScopedSession session(L"self removing", root.Path() / "self.etl");
    SelfRemovingProvider provider;
    GUID control = MakeGuid(0x5e1f);
    ASSERT_EQ(RegisterTraceGuidsW(&SelfRemovingProvider::Callback, &provider, &control, 0, nullptr, nullptr, nullptr,
                                  &provider.registration),
              ERROR_SUCCESS);
    session.Enable(control);
    EXPECT_EQ(provider.calls.load(), 1);
    EXPECT_EQ(provider.unregisterResult, ERROR_SUCCESS);
    EVENT_TRACE_HEADER header{};
    header.Size = sizeof(header);
    // The handle ends with its registration. That differs from a provider which is still
    // registered but has no session, whose events are dropped with success.
    EXPECT_EQ(TraceEvent(provider.logger, &header), ERROR_INVALID_HANDLE);
    session.Enable(control, 5);
    EXPECT_EQ(provider.calls.load(), 1);  // gone: no more notices
}

TEST(TraceProvider, UnknownHandlesAndBuffersAreRefused) {
    EVENT_TRACE_HEADER header{};
    header.Size = sizeof(header);
    EXPECT_EQ(TraceEvent(0, &header), ERROR_INVALID_HANDLE);
    EXPECT_EQ(TraceEvent(0x1234, &header), ERROR_INVALID_HANDLE);
    EXPECT_EQ(UnregisterTraceGuids(0x1234), ERROR_INVALID_HANDLE);

    std::uint64_t garbage[4] = {1, 2, 3, 4};
    // The last error is cleared first, so that an error left by an earlier call cannot satisfy the
    // check.
    SetLastError(0);
    EXPECT_EQ(GetTraceLoggerHandle(garbage), INVALID_PROCESSTRACE_HANDLE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    // A level of 0 is also what a disabled provider has, so only the last error tells an unknown
    // handle from a real answer.
    EXPECT_EQ(GetTraceEnableLevel(0x1234), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    GUID control = kControl;
    TRACEHANDLE registration = 0;
    EXPECT_EQ(RegisterTraceGuidsW(nullptr, nullptr, &control, 0, nullptr, nullptr, nullptr, &registration),
              ERROR_INVALID_PARAMETER);
}

// Two processes write to one session at the same time. Their tags differ in length, 4 and 10
// characters, so Pattern gives them different texts and a record mixed from both would show.
TEST(TraceProvider, RecordsOfTwoProcessesLandWholeInOneFile) {
    ::platform::testing::TestMachineRoot root;
    ScopedSession session(L"shared", root.Path() / "shared.etl");
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    session.Enable(kControl);
    constexpr unsigned kCount = 400;
    Child left = StartEmitter(kCount, "left");
    Child right = StartEmitter(kCount, "right-hand");
    for (Child* child : {&left, &right}) {
        EXPECT_EQ(child->lines->Next(), "registered");
        EXPECT_EQ(child->lines->Next(), "sent");
        // Both children have finished before the flush, so no event can arrive after the records
        // are counted.
        const ProcessWaitResult result = child->process.Wait(std::chrono::milliseconds(kBoundMs));
        ASSERT_EQ(result.status, ProcessWaitStatus::Finished);
        EXPECT_EQ(result.exitCode, 0);
    }
    TraceSessionStatistics statistics;
    ASSERT_EQ(FlushTraceSession(L"shared", &statistics), ERROR_SUCCESS);
    EXPECT_EQ(statistics.eventsLost, 0u);
    const auto records = ReadAllRecords(root.Path() / "shared.etl");
    EXPECT_EQ(records.size(), 2 * kCount);
    ExpectEmitterRecords(records, {{"left", left.process.Id()}, {"right-hand", right.process.Id()}}, kCount);
}

// The child registers while no session enables it, so the later enable and stop have to reach it
// from another process.
TEST(TraceProvider, ProviderOfAnotherProcessHearsOfLaterChanges) {
    ::platform::testing::TestMachineRoot root;
    ScopedSession session(L"late", root.Path() / "late.etl");
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    Child child = StartEmitter(3, "late", {"--wait-disable"});
    ASSERT_EQ(child.lines->Next(), "registered");
    session.Enable(kControl);  // reaches the child through the folder watch
    // Waiting for this line puts the events before the stop. If the session stopped earlier,
    // events still to come would be dropped with success and the count of 3 would fail.
    ASSERT_EQ(child.lines->Next(), "sent");
    ASSERT_EQ(FlushTraceSession(L"late"), ERROR_SUCCESS);
    ASSERT_EQ(StopTraceSession(L"late"), ERROR_SUCCESS);
    EXPECT_EQ(child.lines->Next(), "disabled");
    const ProcessWaitResult result = child.process.Wait(std::chrono::milliseconds(kBoundMs));
    ASSERT_EQ(result.status, ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 0);
    ExpectEmitterRecords(ReadAllRecords(root.Path() / "late.etl"), {{"late", child.process.Id()}}, 3);
}

// The inotify marks a process holds: the fdinfo of each of its inotify descriptors has one "inotify wd:" line per mark.
std::size_t InotifyMarksOf(std::uint32_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::size_t marks = 0;
    // Errors end the walk instead of throwing. A process that has gone, or one whose descriptors
    // cannot be listed, therefore counts as 0 marks.
    std::error_code error;
    for (std::filesystem::directory_iterator it(proc / "fd", error), end; !error && it != end; it.increment(error)) {
        // This error is separate from the one of the walk, so a descriptor closed in the meantime
        // is passed over and the remaining ones are still counted.
        std::error_code linkError;
        if (std::filesystem::read_symlink(it->path(), linkError) != "anon_inode:inotify") continue;
        std::ifstream info(proc / "fdinfo" / it->path().filename());
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("inotify wd:", 0) == 0) ++marks;
        }
    }
    return marks;
}

// After the child stops following changes it must hold no inotify marks, yet still send to the
// session it already knew.
TEST(TraceProvider, ProcessThatStopsFollowingHoldsNoWatchAndKeepsItsSessions) {
    ::platform::testing::TestMachineRoot root;
    ScopedSession session(L"kept", root.Path() / "kept.etl");
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    Child child = StartEmitter(3, "kept", {"--stop-following"});
    ASSERT_EQ(child.lines->Next(), "registered");
    EXPECT_EQ(InotifyMarksOf(child.process.Id()), 2u);  // the session folder and its parent
    session.Enable(kControl);  // reaches the child through the folder watch, before it stops following
    ASSERT_EQ(child.lines->Next(), "stopped");
    // The count of 2 before shows that the marks of this child can be read, so 0 here means that
    // they were removed.
    EXPECT_EQ(InotifyMarksOf(child.process.Id()), 0u);
    ASSERT_EQ(child.lines->Next(), "sent");  // to the session it had
    ASSERT_EQ(FlushTraceSession(L"kept"), ERROR_SUCCESS);
    // Closes the child's standard input before the wait for its exit. The marks had to be counted
    // earlier, while the process was still there under /proc.
    child.input.write.Reset();
    const ProcessWaitResult result = child.process.Wait(std::chrono::milliseconds(kBoundMs));
    ASSERT_EQ(result.status, ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 0);
    ExpectEmitterRecords(ReadAllRecords(root.Path() / "kept.etl"), {{"kept", child.process.Id()}}, 3);
}

// An ordinary user's process may send events to a session of root, but its attempt to flush that
// session is denied.
TEST(TraceProvider, DesktopUserLogsIntoRootSessionButCannotControlIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    ::platform::testing::TestMachineRoot root;
    ::chmod(root.Path().c_str(), 0755);  // the private test root must be reachable for the other user
    ScopedSession session(L"root session", root.Path() / "root.etl");
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    session.Enable(kControl);
    constexpr std::uint32_t kNobody = 65534;
    // Run from a copy that nobody can reach wherever the build folder lies.
    const ::platform::testing::SharedProgramCopy emitter(::platform::testing::TestProgram("trace_emit"));
    Child child = StartEmitter(5, "desktop", {"--flush", "root session"}, ProcessCredentials{kNobody, kNobody, {}},
                               emitter.Path());
    EXPECT_EQ(child.lines->Next(), "registered");
    EXPECT_EQ(child.lines->Next(), "sent");
    EXPECT_EQ(child.lines->Next(), "flush=" + std::to_string(ERROR_ACCESS_DENIED));
    const ProcessWaitResult result = child.process.Wait(std::chrono::milliseconds(kBoundMs));
    ASSERT_EQ(result.status, ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 0);
    // The flush by root succeeds on the same session, so the refusal above depended on the caller.
    // It also brings the child's five events into the file.
    ASSERT_EQ(FlushTraceSession(L"root session"), ERROR_SUCCESS);
    const auto records = ReadAllRecords(root.Path() / "root.etl");
    ExpectEmitterRecords(records, {{"desktop", child.process.Id()}}, 5);
    // The user noted with each record is the child's, not that of root, who owns the session.
    for (const TraceEventRecord& record : records) EXPECT_EQ(record.senderUserId, kNobody);
}

// Eight threads share one provider and send 200 events each, so 1600 whole records are expected.
// Each thread has its own letter, 'a' to 'h', and its texts grow from 100 to 299 characters, so a
// mixed or cut record is noticed.
TEST(TraceProvider, ManyThreadsSendConcurrently) {
    ::platform::testing::TestMachineRoot root;
    RecordingProvider provider(kControl);
    ScopedSession session(L"threads", root.Path() / "threads.etl");
    session.Enable(kControl);
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop changes it while the threads run; the
        // provider is shared by reference and outlives them.
        threads.emplace_back([&provider, t] {
            for (int i = 0; i < kEach; ++i) {
                EXPECT_EQ(provider.Send({std::to_string(t), std::to_string(i), std::string(100 + i, 'a' + t)}),
                          ERROR_SUCCESS);
            }
        });
    }
    // The threads must end before the flush, or events sent after it could be missing from the
    // file.
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(FlushTraceSession(L"threads"), ERROR_SUCCESS);
    const auto records = ReadAllRecords(root.Path() / "threads.etl");
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEach));
    std::map<std::string, int> next;
    for (const TraceEventRecord& record : records) {
        ASSERT_EQ(record.fields.size(), 3u);
        const int t = std::stoi(record.fields[0]);
        // Only the order within one thread is fixed. Records of different threads may alternate in
        // any way, so each thread has its own counter.
        const int i = next[record.fields[0]]++;
        EXPECT_EQ(record.fields[1], std::to_string(i));
        EXPECT_EQ(record.fields[2], std::string(100 + i, static_cast<char>('a' + t)));
    }
}

}  // namespace
}  // namespace platform::trace
