/*
 * Floods a session's socket with records from another uid and checks which ones the log files keep
 * and what the writer reports as dropped. Each test sets one bound low (rate, bytes, bytes per
 * user or new files) and, where the rate would interfere, raises it out of the way. Datagrams
 * builds the flood, SendAsUser sends it, and Read or ReadPerUser sorts the file's records into
 * root's, other users' and the writer's own drop reports. Kept and dropped records must add up to
 * the number sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "TraceTestSupport.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/trace/TraceRecordText.h"

// A session's writer bounds what it keeps of other users' records (a child process that became another uid and
// sends over the session's real socket); root's own records are never dropped for those bounds.
namespace platform::trace {
namespace trace_foreign_sender_test {
namespace {

using ::testing::HasSubstr;
using testing::EventDatagram;
using testing::LogCallFields;
using testing::MakeGuid;
using testing::OnlySessionSocket;
using testing::ReadAllRecords;
using testing::RecordingProvider;
using testing::ScopedSession;
using testing::SendAsUser;
using testing::Settings;

const GUID kProvider = MakeGuid(0xF0E16E5);
constexpr uid_t kOtherUser = 54321;

// One drop report of the writer, taken apart: how many records it covers, the last pid that sent
// one, and the text that gives the reasons.
struct Drop {
    std::uint64_t count = 0;
    std::uint32_t lastPid = 0;
    std::string reasons;
};

// What a set of log files holds: each user's records, and the writer's own records about drops.
struct Contents {
    std::uint64_t rootRecords = 0;
    std::uint64_t foreignRecords = 0;
    std::uint64_t foreignFrameBytes = 0;
    std::vector<std::filesystem::path> filesWithForeign;
    std::vector<Drop> drops;
};

// Sorts the records by sender and module. A record of uid 0 from the writer's module must be a
// drop report about kOtherUser, or the test fails; other records of uid 0 count as root's, and the
// rest must come from kOtherUser. The reports are also printed, to help when a test fails.
Contents Read(const std::vector<std::filesystem::path>& files) {
    static const std::regex kDropped(
        "dropped ([0-9]+) records of uid " + std::to_string(kOtherUser) + " \\(last pid ([0-9]+)\\): (.*)");
    Contents contents;
    for (const auto& file : files) {
        bool foreignHere = false;
        for (const TraceEventRecord& record : ReadAllRecords(file)) {
            TraceLogMessage message;
            const bool logCall = DecodeTraceLogMessage(record, message);
            if (record.senderUserId == 0 && logCall && message.moduleName == "qdx-trace-writer") {
                // The match points into message.message, so its groups must be read while that
                // string is still there.
                std::smatch match;
                EXPECT_TRUE(std::regex_match(message.message, match, kDropped)) << message.message;
                if (!match.empty()) {
                    contents.drops.push_back(Drop{std::stoull(match[1]), static_cast<std::uint32_t>(std::stoul(match[2])),
                                                  match[3]});
                }
                std::cout << FormatTraceRecord(record) << '\n';
            } else if (record.senderUserId == 0) {
                ++contents.rootRecords;
            } else {
                EXPECT_EQ(record.senderUserId, static_cast<std::uint32_t>(kOtherUser));
                EXPECT_TRUE(IsForeignTraceRecord(record));
                ++contents.foreignRecords;
                std::size_t payload = 0;
                for (const std::string& field : record.fields) payload += field.size() + sizeof(TraceFieldEntry);
                // Works out the size of the record's frame from its decoded fields: both headers,
                // plus an entry and the text for each field. This lets the byte bounds be checked
                // without asking the writer.
                contents.foreignFrameBytes += sizeof(TraceFrameHeader) + sizeof(TraceEventPayloadHeader) + payload;
                foreignHere = true;
            }
        }
        // A file is listed once, in the order given, however many foreign records it holds.
        if (foreignHere) contents.filesWithForeign.push_back(file);
    }
    return contents;
}

// The writer may spread the drops of a long flood over several reports, so the sum is compared,
// not a single count.
std::uint64_t DroppedTotal(const Contents& contents) {
    std::uint64_t total = 0;
    for (const Drop& drop : contents.drops) total += drop.count;
    return total;
}

std::vector<std::string> Datagrams(int count, std::size_t messageBytes) {
    std::vector<std::string> datagrams;
    for (int i = 0; i < count; ++i) {
        std::string message = "forged " + std::to_string(i) + " ";
        // Pads or cuts the text to exactly messageBytes, so that the records of a flood have equal
        // size. With 10 bytes, \"forged 5 \" gains one x and \"forged 10 \" fits as it is.
        message.resize(messageBytes, 'x');
        datagrams.push_back(EventDatagram(LogCallFields("install", "InstallerMain.cpp", 42, message), 4, 1));
    }
    return datagrams;
}

class TraceForeignSender : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests may rely on being root.
        if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    }
    ::platform::testing::TestMachineRoot root_;
};

TEST_F(TraceForeignSender, RecordsBeyondTheRateOfAUserAreDroppedAndCountedInOneRecord) {
    TraceSessionSettings settings = Settings(L"rate", root_.Path() / "rate.etl");
    settings.foreign.recordsPerSecond = 100;
    ScopedSession session(settings);
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);

    constexpr int kSent = 1000;
    // The time the sending took sets the upper bound below, because a slower machine lets more
    // records through.
    const auto started = std::chrono::steady_clock::now();
    const pid_t sender = SendAsUser(OnlySessionSocket(), kOtherUser, Datagrams(kSent, 100));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    ASSERT_NE(sender, 0);
    TraceSessionStatistics statistics;
    ASSERT_EQ(FlushTraceSession(L"rate", &statistics), ERROR_SUCCESS);

    const Contents contents = Read({settings.logFile});
    std::cout << "kept " << contents.foreignRecords << " of " << kSent << " in about " << seconds << " s\n";
    EXPECT_GE(contents.foreignRecords, 100u);
    // The seconds are rounded down and sending can begin in the middle of a counted second, hence
    // the 2 extra. A flood of 0.9 s gives 0 whole seconds and may keep up to 100 * 2 = 200
    // records.
    EXPECT_LE(contents.foreignRecords, 100u * static_cast<std::uint64_t>(seconds + 2));
    ASSERT_GE(contents.drops.size(), 1u);
    // One report is certain only for a short flood; a longer one can be reported in parts.
    if (seconds == 0) {
        EXPECT_EQ(contents.drops.size(), 1u);
    }
    EXPECT_EQ(DroppedTotal(contents), kSent - contents.foreignRecords);
    EXPECT_EQ(contents.drops.back().lastPid, static_cast<std::uint32_t>(sender));
    EXPECT_EQ(contents.drops.back().reasons, "more than 100 records a second");
    // The session's statistics count the same drops as the reports in the file.
    EXPECT_EQ(statistics.eventsLost, kSent - contents.foreignRecords);
}

TEST_F(TraceForeignSender, AUsersRecordsStopAtTheSessionsBytesWhileRootsGoOn) {
    TraceSessionSettings settings = Settings(L"bytes", root_.Path() / "bytes.etl");
    // Each message alone has 1000 bytes, so at most 16 of the 200 foreign records fit into 16384
    // bytes.
    settings.foreign.maxBytes = 16 * 1024;
    // A rate far above what is sent, so that only the byte bound can drop records.
    settings.foreign.recordsPerSecond = 1000000;
    RecordingProvider provider(kProvider);
    ScopedSession session(settings);
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    session.Enable(kProvider, 6);
    const std::string big(1000, 'r');

    constexpr int kRootEach = 300;
    for (int i = 0; i < kRootEach; ++i) {
        ASSERT_EQ(provider.Send(LogCallFields("install", "Root.cpp", i, big), 1), ERROR_SUCCESS);
    }
    const pid_t sender = SendAsUser(OnlySessionSocket(), kOtherUser, Datagrams(200, 1000));
    ASSERT_NE(sender, 0);
    // Root sends again after the other user has used up the bound. All 600 of root's records, more
    // than 600000 bytes, must be there, so the bound does not count or stop them.
    for (int i = 0; i < kRootEach; ++i) {
        ASSERT_EQ(provider.Send(LogCallFields("install", "Root.cpp", i, big), 1), ERROR_SUCCESS);
    }
    ASSERT_EQ(FlushTraceSession(L"bytes"), ERROR_SUCCESS);

    const Contents contents = Read({settings.logFile});
    EXPECT_EQ(contents.rootRecords, 2u * kRootEach);
    EXPECT_GE(contents.foreignRecords, 1u);
    EXPECT_LE(contents.foreignFrameBytes, 16u * 1024);
    ASSERT_EQ(contents.drops.size(), 1u);
    EXPECT_EQ(contents.drops[0].count, 200 - contents.foreignRecords);
    EXPECT_EQ(contents.drops[0].reasons, "over the session's 16384 bytes for other users' records");
}

// In new-file mode another user's records start at most the allowed number of new files; root's start as many as
// they need.
TEST_F(TraceForeignSender, AUsersRecordsStartNoMoreNewFilesThanAllowedWhileRootsDo) {
    TraceSessionSettings settings = Settings(L"files", root_.Path() / "files%d.etl");
    settings.logFileMode = EVENT_TRACE_FILE_MODE_NEWFILE;
    settings.maximumFileSizeMb = 1;
    // The session's first file does not count as a new one, so foreign records may reach files1
    // and files2.
    settings.foreign.maxFiles = 1;
    settings.foreign.recordsPerSecond = 1000000;
    RecordingProvider provider(kProvider);
    ScopedSession session(settings);
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    session.Enable(kProvider, 6);

    // About 3 MiB from the other user: enough for three files, where one new file is allowed.
    const pid_t sender = SendAsUser(OnlySessionSocket(), kOtherUser, Datagrams(400, 8000));
    ASSERT_NE(sender, 0);
    const std::string big(8000, 'r');
    constexpr int kRoot = 300;  // about 2.4 MiB of root's: it goes on into new files
    for (int i = 0; i < kRoot; ++i) {
        ASSERT_EQ(provider.Send(LogCallFields("install", "Root.cpp", i, big), 1), ERROR_SUCCESS);
    }
    ASSERT_EQ(FlushTraceSession(L"files"), ERROR_SUCCESS);

    std::vector<std::filesystem::path> files;
    // Collects the files by number from 1 up to the first gap; the numeric order is what the
    // comparison with files1 and files2 relies on.
    for (int number = 1; std::filesystem::exists(root_.Path() / ("files" + std::to_string(number) + ".etl")); ++number) {
        files.push_back(root_.Path() / ("files" + std::to_string(number) + ".etl"));
    }
    const Contents contents = Read(files);
    EXPECT_EQ(contents.rootRecords, static_cast<std::uint64_t>(kRoot));
    // Foreign records fill most of the first two files, and root's 2.4 million bytes do not fit
    // into a single further file of 1 MB, so at least a fourth is needed.
    EXPECT_GE(files.size(), 4u) << "root's records need new files of their own";
    EXPECT_EQ(contents.filesWithForeign,
              (std::vector<std::filesystem::path>{root_.Path() / "files1.etl", root_.Path() / "files2.etl"}));
    ASSERT_EQ(contents.drops.size(), 1u);
    EXPECT_EQ(contents.drops[0].count, 400 - contents.foreignRecords);
    // Only a part of the text is compared, since a report can name further reasons.
    EXPECT_THAT(contents.drops[0].reasons, HasSubstr("over the session's 1 new files for other users' records"));
}

// Per uid: how many records of it a set of log files holds, and what the writer's records say it dropped of it.
struct PerUser {
    std::map<std::uint32_t, std::uint64_t> kept;
    std::map<std::uint32_t, std::uint64_t> keptBytes;
    std::map<std::uint32_t, std::uint64_t> dropped;
    std::map<std::uint32_t, std::string> reasons;
};

// Does the sorting of Read for several users at once: the uid is taken from the report's text
// instead of being fixed. Root's records that are not drop reports are passed over.
PerUser ReadPerUser(const std::filesystem::path& file) {
    static const std::regex kDropped("dropped ([0-9]+) records of uid ([0-9]+) \\(last pid [0-9]+\\): (.*)");
    PerUser users;
    for (const TraceEventRecord& record : ReadAllRecords(file)) {
        TraceLogMessage message;
        if (record.senderUserId == 0) {
            std::smatch match;
            if (DecodeTraceLogMessage(record, message) && message.moduleName == "qdx-trace-writer" &&
                std::regex_match(message.message, match, kDropped)) {
                const auto uid = static_cast<std::uint32_t>(std::stoul(match[2]));
                users.dropped[uid] += std::stoull(match[1]);
                // Reports add up per uid, and their reasons are joined with a bar behind each, so
                // that a pattern can check that all of them name the same bound.
                users.reasons[uid] += match[3].str() + "|";
            }
            continue;
        }
        ++users.kept[record.senderUserId];
        std::size_t payload = 0;
        for (const std::string& field : record.fields) payload += field.size() + sizeof(TraceFieldEntry);
        users.keptBytes[record.senderUserId] += sizeof(TraceFrameHeader) + sizeof(TraceEventPayloadHeader) + payload;
    }
    return users;
}

// One user's flood takes only that user's share: a host's records that come after it (another uid) all land; more
// users flooding still stop at the bound for all of them together, and the writer says which bound each met.
TEST_F(TraceForeignSender, OneUsersFloodLeavesTheOtherUsersTheirShare) {
    TraceSessionSettings settings = Settings(L"share", root_.Path() / "share.etl");
    // The bound for all users together is four times one user's share: 262144 against 65536 bytes.
    settings.foreign.maxBytes = 256 * 1024;
    settings.foreign.maxBytesPerUser = 64 * 1024;
    settings.foreign.recordsPerSecond = 1000000;
    ScopedSession session(settings);
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);

    constexpr uid_t kFlooder = kOtherUser;
    constexpr uid_t kHost = kOtherUser + 1;
    constexpr int kFlood = 1000;  // about 1 MiB: four times the bound for all other users
    // 50 records of a little over 1000 bytes stay below the share of 65536 bytes, so none of them
    // may be dropped.
    constexpr int kHostRecords = 50;
    ASSERT_NE(SendAsUser(OnlySessionSocket(), kFlooder, Datagrams(kFlood, 1000)), 0);
    ASSERT_NE(SendAsUser(OnlySessionSocket(), kHost, Datagrams(kHostRecords, 1000)), 0);
    ASSERT_EQ(FlushTraceSession(L"share"), ERROR_SUCCESS);
    PerUser users = ReadPerUser(settings.logFile);
    EXPECT_EQ(users.kept[kHost], static_cast<std::uint64_t>(kHostRecords));
    EXPECT_EQ(users.dropped[kHost], 0u);
    EXPECT_LE(users.keptBytes[kFlooder], 64u * 1024);
    // The share must be nearly used up, not just respected. The 4 KiB of slack leave room for a
    // last record that no longer fits.
    EXPECT_GE(users.keptBytes[kFlooder], 60u * 1024);
    EXPECT_EQ(users.kept[kFlooder] + users.dropped[kFlooder], static_cast<std::uint64_t>(kFlood));
    // One record of the writer's, or more when a busy machine paused the flood for a second.
    EXPECT_THAT(users.reasons[kFlooder],
                ::testing::MatchesRegex("(over the 65536 bytes each other user may have in the session\\|)+"));

    // Four more users flood: the bound for all of them holds, and the last ones meet it before their own share.
    for (uid_t uid = kOtherUser + 2; uid < kOtherUser + 6; ++uid) {
        ASSERT_NE(SendAsUser(OnlySessionSocket(), uid, Datagrams(kFlood, 1000)), 0);
    }
    ASSERT_EQ(FlushTraceSession(L"share"), ERROR_SUCCESS);
    // The file holds the whole session, so reading it again counts the first two users as well.
    users = ReadPerUser(settings.logFile);
    std::uint64_t total = 0;
    for (const auto& [uid, bytes] : users.keptBytes) total += bytes;
    EXPECT_LE(total, 256u * 1024);
    EXPECT_GE(total, 250u * 1024);
    // Records of equal size make this exact: once one does not fit into the rest, no later one
    // does. The last user is therefore refused by the common bound without having used any of its
    // own share.
    EXPECT_EQ(users.kept[kOtherUser + 5], 0u);
    EXPECT_THAT(users.reasons[kOtherUser + 5],
                ::testing::MatchesRegex("(over the session's 262144 bytes for other users' records\\|)+"));
}

// The writer's record about drops comes by itself once the sender paused, without any request.
TEST_F(TraceForeignSender, DropsAreReportedOnceTheSenderPaused) {
    TraceSessionSettings settings = Settings(L"pause", root_.Path() / "pause.etl");
    // 50 records at 10 a second exceed the rate for certain, so there is something to report.
    settings.foreign.recordsPerSecond = 10;
    ScopedSession session(settings);
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    ASSERT_NE(SendAsUser(OnlySessionSocket(), kOtherUser, Datagrams(50, 10)), 0);
    // Looks at the file as it grows, without asking the writer anything.
    auto reported = [&] {
        std::vector<TraceEventRecord> records;
        ReadTraceFile(settings.logFile, records);
        for (const TraceEventRecord& record : records) {
            if (record.senderUserId == 0) return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testing::kBoundMs);
    while (!reported() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Looks once more, which also catches a report that arrived during the last sleep before the
    // deadline.
    ASSERT_TRUE(reported());
    const Contents contents = Read({settings.logFile});
    // A single report must cover the whole flood: what it counts and what was kept make up the 50
    // sent.
    ASSERT_EQ(contents.drops.size(), 1u);
    EXPECT_EQ(contents.drops[0].count + contents.foreignRecords, 50u);
}

}  // namespace
}  // namespace trace_foreign_sender_test
}  // namespace platform::trace
