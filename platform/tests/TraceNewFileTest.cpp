/*
 * Checks trace sessions in new-file mode, where one session writes a row of numbered log files
 * made from a name template with %d. The tests start a session from NewFileSettings, send events
 * through a RecordingProvider, and move to the next file either by IncrementTraceLogFile or by
 * filling the current one. They flush before they read records back, so that what was sent is in
 * the files by then. The remaining tests check which settings, updates and increments are refused,
 * and with which error. Each test makes its own TestMachineRoot before its session, so the files
 * lie under that root.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "TraceTestSupport.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/trace/TraceSession.h"

namespace platform::trace {
namespace trace_new_file_test {
namespace {

using testing::MakeGuid;
using testing::ReadAllRecords;
using testing::RecordingProvider;
using testing::ScopedSession;
using testing::Settings;

const GUID kProvider = MakeGuid(0x0E3F11E5);

// The file name must hold one %d, which the session replaces by the file's number. The limit of 1
// MB lets a test fill a file with few events; the mode is not valid with a limit of 0.
TraceSessionSettings NewFileSettings(const std::wstring& name, const std::filesystem::path& file) {
    TraceSessionSettings settings = Settings(name, file);
    settings.logFileMode = EVENT_TRACE_USE_PAGED_MEMORY | EVENT_TRACE_FILE_MODE_NEWFILE;
    settings.maximumFileSizeMb = 1;
    return settings;
}

// Texts of the first field of every record in the file.
std::vector<std::string> Tags(const std::filesystem::path& file) {
    std::vector<std::string> tags;
    // The at(0) throws for a record without fields, so such a record fails the test instead of
    // being skipped.
    for (const TraceEventRecord& record : ReadAllRecords(file)) tags.push_back(record.fields.at(0));
    return tags;
}

// The second increment comes after the last event, so three files are expected: "one" in number 1,
// "two" in number 2 and no record in number 3.
TEST(TraceNewFile, FirstFileIsNumberOneAndIncrementMovesToTheNext) {
    ::platform::testing::TestMachineRoot root;
    RecordingProvider provider(kProvider);
    ScopedSession session(NewFileSettings(L"rolling", root.Path() / "qdx-x-%d.etl"));
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    session.Enable(kProvider);
    EXPECT_TRUE(std::filesystem::exists(root.Path() / "qdx-x-1.etl"));
    // The template is only a pattern: no file may appear under the literal name with %d in it.
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "qdx-x-%d.etl"));

    ASSERT_EQ(provider.Send({"one"}), ERROR_SUCCESS);
    // There is no flush before the increment, so "one" must still reach file 1 although the
    // session moves on at once.
    ASSERT_EQ(IncrementTraceLogFile(L"rolling"), ERROR_SUCCESS);
    ASSERT_EQ(provider.Send({"two"}), ERROR_SUCCESS);
    ASSERT_EQ(IncrementTraceLogFile(L"rolling"), ERROR_SUCCESS);
    ASSERT_EQ(FlushTraceSession(L"rolling"), ERROR_SUCCESS);

    EXPECT_EQ(Tags(root.Path() / "qdx-x-1.etl"), std::vector<std::string>{"one"});
    EXPECT_EQ(Tags(root.Path() / "qdx-x-2.etl"), std::vector<std::string>{"two"});
    EXPECT_TRUE(ReadAllRecords(root.Path() / "qdx-x-3.etl").empty());  // a fresh file with its header
    TraceSessionInfo info;
    ASSERT_EQ(QueryTraceSession(L"rolling", info), ERROR_SUCCESS);
    EXPECT_EQ(info.logFile, root.Path() / "qdx-x-%d.etl");  // the session keeps its template
}

TEST(TraceNewFile, ALinkPlantedForTheLogFolderAfterTheStartIsNotFollowed) {
    ::platform::testing::TestMachineRoot root;
    const std::filesystem::path logs = root.Path() / "logs";
    const std::filesystem::path elsewhere = root.Path() / "elsewhere";
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(elsewhere);
    ScopedSession session(NewFileSettings(L"planted", logs / "planted-%d.etl"));
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    // Between the check of the folder at the start and the opening of the next file, the folder is moved away
    // and a link to another folder put in its place.
    const std::filesystem::path moved = root.Path() / "logs-checked";
    // A rename keeps the folder itself and changes only its path. The session must therefore make
    // file 2 in the folder it started with, now called logs-checked, and not look the path up
    // again, which would lead through the link into elsewhere.
    std::filesystem::rename(logs, moved);
    std::filesystem::create_directory_symlink(elsewhere, logs);
    ASSERT_EQ(IncrementTraceLogFile(L"planted"), ERROR_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(moved / "planted-2.etl"));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// The payload alone is 300 * 8000 = 2,400,000 bytes. Two files of 1,048,576 bytes hold 2,097,152,
// so a third is needed and a fourth is not.
TEST(TraceNewFile, FullFileRollsOverWithoutLosingEvents) {
    ::platform::testing::TestMachineRoot root;
    RecordingProvider provider(kProvider);
    ScopedSession session(NewFileSettings(L"full", root.Path() / "full-%d.etl"));
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    session.Enable(kProvider);
    const std::string big(8000, 'x');
    constexpr int kCount = 300;  // about 2.3 MiB: three files of at most 1 MiB
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(provider.Send({std::to_string(i), big}), ERROR_SUCCESS);
    TraceSessionStatistics statistics;
    ASSERT_EQ(FlushTraceSession(L"full", &statistics), ERROR_SUCCESS);
    EXPECT_EQ(statistics.eventsLost, 0u);

    std::vector<std::string> all;
    for (int number = 1; number <= 3; ++number) {
        const std::filesystem::path file = root.Path() / ("full-" + std::to_string(number) + ".etl");
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        // The limit counts for the whole file, header included, so a new file has to begin before
        // the event that would cross it.
        EXPECT_LE(std::filesystem::file_size(file), 1024u * 1024u) << file;
        // Reading the files by rising number keeps the order of sending, which the comparison by
        // index below relies on.
        for (const std::string& tag : Tags(file)) all.push_back(tag);
    }
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "full-4.etl"));
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(all[i], std::to_string(i));  // in order, across the files
}

// The two errors tell the cases apart: a session that exists but has no numbered files, and a name
// no session has.
TEST(TraceNewFile, IncrementOfASessionInAnotherModeIsRefused) {
    ::platform::testing::TestMachineRoot root;
    ScopedSession session(L"single", root.Path() / "single.etl");
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    EXPECT_EQ(IncrementTraceLogFile(L"single"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(IncrementTraceLogFile(L"absent"), ERROR_WMI_INSTANCE_NOT_FOUND);
}

TEST(TraceNewFile, UpdateChangesTheSizeLimit) {
    ::platform::testing::TestMachineRoot root;
    ScopedSession session(NewFileSettings(L"update", root.Path() / "update-%d.etl"));
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    ASSERT_EQ(UpdateTraceSession(L"update", 8), ERROR_SUCCESS);
    TraceSessionInfo info;
    ASSERT_EQ(QueryTraceSession(L"update", info), ERROR_SUCCESS);
    EXPECT_EQ(info.maximumFileSizeMb, 8u);
    EXPECT_EQ(UpdateTraceSession(L"update", 0), ERROR_INVALID_PARAMETER);  // new-file mode needs a limit
    EXPECT_EQ(UpdateTraceSession(L"absent", 8), ERROR_WMI_INSTANCE_NOT_FOUND);
}

// One way to spoil settings that would otherwise start. The fields replace the file name and the
// limit, while extraMode is added to the mode bits.
struct BadNewFileCase {
    const char* label;
    const char* fileName;
    std::uint32_t maximumFileSizeMb;
    std::uint32_t extraMode;
};

class TraceNewFileBadStart : public ::testing::TestWithParam<BadNewFileCase> {};

TEST_P(TraceNewFileBadStart, IsRefused) {
    ::platform::testing::TestMachineRoot root;
    TraceSessionSettings settings = NewFileSettings(L"bad", root.Path() / GetParam().fileName);
    settings.maximumFileSizeMb = GetParam().maximumFileSizeMb;
    // The bits are added with OR, so new-file mode stays set and the case tests the combination.
    // With 0 the mode is unchanged.
    settings.logFileMode |= GetParam().extraMode;
    EXPECT_EQ(StartTraceSession(settings, nullptr), ERROR_INVALID_PARAMETER);
    // A refused start must leave no session behind under the name.
    EXPECT_TRUE(ListTraceSessions().empty());
}

// Each row breaks one rule: exactly one %d in the name, no other percent pattern, a limit above 0,
// and neither append nor circular mode beside new-file mode. The labels become test names, so they
// hold letters only.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceNewFileBadStart,
    ::testing::Values(BadNewFileCase{"NoNumber", "plain.etl", 1, 0}, BadNewFileCase{"TwoNumbers", "a-%d-%d.etl", 1, 0},
                      BadNewFileCase{"OtherPercent", "a-%s-%d.etl", 1, 0},
                      BadNewFileCase{"NoSizeLimit", "a-%d.etl", 0, 0},
                      BadNewFileCase{"WithAppend", "a-%d.etl", 1, EVENT_TRACE_FILE_MODE_APPEND},
                      BadNewFileCase{"WithCircular", "a-%d.etl", 1, EVENT_TRACE_FILE_MODE_CIRCULAR}),
    [](const ::testing::TestParamInfo<BadNewFileCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace trace_new_file_test
}  // namespace platform::trace
