/*
 * Tests the automation logs, text files holding one JSON object per line, which
 * CAnalyticsLoggerHelper writes under the ProgramData folder when a registry value allows it. Most
 * tests set the switch with SetSwitch, call Log for one of the log kinds, and read the resulting
 * file back as raw bytes. They cover the switch, the shape of each line, the treatment of
 * characters outside Latin-1, and the refusal to write through links or into a folder that others
 * may change. The test log object comes first in each test that writes, as its messages and root
 * folder are used for the checks.
 */
#include "AnalyticsCore/Logs/CAnalyticsLoggerHelper.h"
#include "AnalyticsCore/tests/Support/AnalyticsTestLog.h"
#include "core-tech-mini/Registry/CObfuscatedRegKey.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/identity/Identity.h"
#include "platform/registry/Registry.h"
#include "platform/volume/DirectoryFiles.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

namespace automation_log_test {
namespace {

namespace fs = std::filesystem;
using Orlix::Analytics::CAnalyticsLoggerHelper;

// Creates the key in either case and leaves the value out for nullopt, so "key without value" can
// be told apart from "no key".
void SetSwitch(std::optional<platform::DWORD> value) {
    CoreTech_mini::CObfuscatedRegKey key;
    ASSERT_EQ(key.Create(platform::HKEY_LOCAL_MACHINE, CAnalyticsLoggerHelper::kSwitchKey), platform::ERROR_SUCCESS);
    if (value) {
        ASSERT_EQ(key.SetDWORDValue(CAnalyticsLoggerHelper::kSwitchValue, *value), platform::ERROR_SUCCESS);
    }
}

fs::path LogFolder() {
    return platform::MachinePath(platform::MachinePlace::ProgramData) / CAnalyticsLoggerHelper::kFolder;
}

// Binary mode and plain bytes matter here: the logs hold Latin-1, so a character such as U+00E9 is
// the single byte E9. A file that cannot be opened reads as empty.
std::string Content(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A missing file gives no lines, so the size checks in the tests also catch a log that was not
// written.
std::vector<std::string> Lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

void WriteTransports(const std::wstring& id, bool success, const std::wstring& data) {
    CAnalyticsLoggerHelper::Log(CAnalyticsLoggerHelper::kTransports, id, {L"InProcess"},
                                success ? CAnalyticsLoggerHelper::kSuccess : CAnalyticsLoggerHelper::kFail, data, L"");
}

struct SwitchCase {
    const char* name;
    std::optional<platform::DWORD> value;
};

class SwitchOff : public ::testing::TestWithParam<SwitchCase> {};

// Not even the folder may appear, for two different kinds of log.
TEST_P(SwitchOff, WritesNothingAndMakesNoFolder) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    SetSwitch(GetParam().value);
    WriteTransports(L"id", true, L"{}");
    CAnalyticsLoggerHelper::Log(CAnalyticsLoggerHelper::kRawTrack, L"id", {L""}, 2, L"{}", L"");
    EXPECT_FALSE(fs::exists(LogFolder()));
}

// The value 1 turns logging on. The row "Two" shows that the test is not merely for nonzero.
INSTANTIATE_TEST_SUITE_P(Values, SwitchOff,
                         ::testing::Values(SwitchCase{"Absent", std::nullopt}, SwitchCase{"Zero", 0u},
                                           SwitchCase{"Two", 2u}),
                         [](const auto& info) { return std::string(info.param.name); });

// SetSwitch is not called, so the key itself is missing; unlike an absent value, this is checked
// to leave a message.
TEST(AutomationLog, NoKeyWritesNothing) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    WriteTransports(L"id", true, L"{}");
    EXPECT_FALSE(fs::exists(LogFolder()));
    EXPECT_TRUE(log.Has("Unable to open regKey")) << log.Dump();
}

TEST(AutomationLog, TransportsLineWithFailStatus) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    SetSwitch(1u);
    WriteTransports(L"u-1", false, L"{\"k\":\"v\"}");
    const auto lines = Lines(LogFolder() / "TransportsLog.txt");
    ASSERT_EQ(lines.size(), 1u);
    // The time stamp changes with each run, so a pattern stands in for it while the remaining text
    // is matched exactly. The data appears as an object, not as a quoted string.
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\{"uniqueId":"u-1","transports":\["InProcess"\],"status":"Fail","timeStamp":")"
                             R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}Z","data":\{"k":"v"\}\})")))
        << lines[0];
    int error = 0;
    // Looks the folder up by name inside its opened parent, to learn the type of the entry itself:
    // a link in its place has to show up as something other than a folder.
    const platform::UniqueFd parent = platform::OpenFolderNoFollow(LogFolder().parent_path(), error);
    platform::EntryFacts folder;
    ASSERT_TRUE(platform::StatAt(parent.Get(), LogFolder().filename().string(), folder, error)) << error;
    EXPECT_EQ(folder.type, platform::EntryType::Folder);
    // Octal 022 is the write bit for group and for others; both must be clear.
    EXPECT_EQ(folder.permissions & 022u, 0u);
    EXPECT_EQ(folder.owner, platform::CurrentUserId());
}

struct DataCase {
    const char* name;
    std::wstring data;
    std::string member;  // the "data" member as written
};

class LogData : public ::testing::TestWithParam<DataCase> {};

TEST_P(LogData, ObjectsAreEmbeddedEverythingElseIsAString) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    SetSwitch(1u);
    CAnalyticsLoggerHelper::Log(CAnalyticsLoggerHelper::kRawTrack, L"id", {L""}, 2, GetParam().data, L"");
    const auto lines = Lines(LogFolder() / "RawTrackLog.txt");
    ASSERT_EQ(lines.size(), 1u);
    // The data member closes the line and the id opens it, so comparing the two ends leaves out
    // just the time stamp between them.
    const std::string suffix = ",\"data\":" + GetParam().member + "}";
    ASSERT_GE(lines[0].size(), suffix.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - suffix.size()), suffix) << lines[0];
    EXPECT_EQ(lines[0].rfind("{\"uniqueId\":\"id\",\"timeStamp\":\"", 0), 0u) << lines[0];
}

// Only a JSON object is embedded, and it is rewritten compactly: "[1, 2]" inside it loses its
// blank. An array, a number or broken JSON becomes an escaped string, and empty data becomes {}.
// Inside the data, U+00E9 is kept as byte E9, while the euro sign and the emoji, both above
// U+00FF, are dropped.
INSTANTIATE_TEST_SUITE_P(
    Texts, LogData,
    ::testing::Values(DataCase{"Object", L"{\"a\": [1, 2]}", "{\"a\":[1,2]}"},
                      DataCase{"Array", L"[1,2]", "\"[1,2]\""}, DataCase{"Number", L"42", "\"42\""},
                      DataCase{"Malformed", L"{\"a\":", "\"{\\\"a\\\":\""}, DataCase{"Empty", L"", "{}"},
                      DataCase{"HighCharactersRemovedLatin1Kept", L"{\"t\":\"\u00e9\u20ac\U0001F600!\"}",
                               "{\"t\":\"\xe9!\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AutomationLog, ErrorLineEmbedsJsonIdAndEscapesHighCharactersOutsideData) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    SetSwitch(1u);
    CAnalyticsLoggerHelper::Log(CAnalyticsLoggerHelper::kAutomationError, L"{\"id\":7}", {L""}, 0, L"",
                                L"bad \u00e9\u20ac");
    const std::string content = Content(LogFolder() / "ErrorLog.txt");
    EXPECT_EQ(content.rfind("{\"uniqueId\":{\"id\":7},\"error\":\"bad \xe9\\u20ac\",\"timeStamp\":", 0), 0u)
        << content;
    EXPECT_EQ(content.back(), '\n');
}

// A second call has to append to the file; reopening it from the start would lose the first line.
TEST(AutomationLog, TwoRecordsAreTwoLinesInOrder) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    SetSwitch(1u);
    WriteTransports(L"first", true, L"");
    WriteTransports(L"second", true, L"");
    const auto lines = Lines(LogFolder() / "TransportsLog.txt");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"first\""), std::string::npos);
    EXPECT_NE(lines[1].find("\"second\""), std::string::npos);
    EXPECT_NE(lines[1].find("\"Success\""), std::string::npos);
}

TEST(AutomationLog, ALinkPlantedForTheFileIsNotFollowed) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    SetSwitch(1u);
    fs::create_directories(LogFolder());
    const fs::path target = log.Root().Path() / "target.txt";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the logger runs.
    std::ofstream(target) << "keep";
    fs::create_symlink(target, LogFolder() / "TransportsLog.txt");
    WriteTransports(L"id", true, L"{}");
    EXPECT_EQ(Content(target), "keep");
    // The log call reports nothing to its caller, so the refusal is read from the message and the
    // unchanged target.
    EXPECT_TRUE(log.Has("LogStream is not open")) << log.Dump();
}

TEST(AutomationLog, AFolderOthersMayWriteIsRefused) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    SetSwitch(1u);
    fs::create_directories(LogFolder());
    // Permissions are set in a separate step because the process umask would normally strip the
    // write bits from a newly created folder.
    fs::permissions(LogFolder(), fs::perms::all);
    WriteTransports(L"id", true, L"{}");
    EXPECT_FALSE(fs::exists(LogFolder() / "TransportsLog.txt"));
    EXPECT_TRUE(log.Has("LogStream is not open")) << log.Dump();
}

TEST(AutomationLog, AFolderThatIsALinkIsRefused) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    SetSwitch(1u);
    const fs::path elsewhere = log.Root().Path() / "elsewhere";
    fs::create_directories(elsewhere);
    // The parent is a real folder, so the link in the last component is the one thing that can
    // cause the refusal.
    fs::create_directories(LogFolder().parent_path());
    fs::create_directory_symlink(elsewhere, LogFolder());
    WriteTransports(L"id", true, L"{}");
    // The link's target exists and could be written, so its staying empty shows that the link was
    // not used.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A log kind of 3 matches no known layout and gives a fixed error text. Status numbers outside the
// named ones give "Error".
TEST(AutomationLog, FormattingRules) {
    CAnalyticsLoggerHelper helper;
    EXPECT_EQ(helper.FormatRecord(L"id", L"{}", 3, {}, 0, L""), L"{\"error\": \"unspecified log\"}");
    EXPECT_EQ(CAnalyticsLoggerHelper::GetStatusName(0), L"Fail");
    EXPECT_EQ(CAnalyticsLoggerHelper::GetStatusName(1), L"Success");
    EXPECT_EQ(CAnalyticsLoggerHelper::GetStatusName(2), L"Unprocessed");
    EXPECT_EQ(CAnalyticsLoggerHelper::GetStatusName(7), L"Error");
    // U+00FF is the last character that fits one byte; U+0100 is the first to be escaped. U+1F600
    // is written as its surrogate pair: 0xF600 above 0x10000 splits into d83d and de00.
    EXPECT_EQ(CAnalyticsLoggerHelper::ToLatin1Bytes(L"a\u00ff\u0100\U0001F600"),
              std::string("a\xff\\u0100\\ud83d\\ude00"));
}

}  // namespace
}  // namespace automation_log_test
