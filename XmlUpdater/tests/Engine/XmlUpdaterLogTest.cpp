#include "XmlUpdater/Engine/XmlUpdaterLog.h"

#include "XmlUpdater/tests/Engine/EngineTestSupport.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/process/ProcessInfo.h"
#include "platform/registry/Registry.h"
#include "platform/testing/OutsideVictim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace XMLUpdater::v3 {
namespace {

namespace fs = std::filesystem;

void SetDword(const wchar_t* name, std::uint32_t value) {
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, kFileLogKey, 0, nullptr, 0,
                                       platform::KEY_SET_VALUE, nullptr, &key, nullptr),
              platform::ERROR_SUCCESS);
    platform::RegSetValueEx(key, name, 0, platform::REG_DWORD, reinterpret_cast<const std::uint8_t*>(&value),
                            sizeof value);
    platform::RegCloseKey(key);
}

class FileLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallLogger(nullptr);
        log_testing::ResetFileLog();
    }
    void TearDown() override { log_testing::ResetFileLog(); }

    fs::path Common() const { return root.Path() / "var" / "lib"; }
    fs::path ExpectedLog() const {
        return Common() / "Corvane" / "cvlogs" / platform::CurrentExecutablePath().filename() / "log.txt";
    }
    std::string LogText() const {
        std::ifstream file(ExpectedLog(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }

    platform::testing::TestMachineRoot root;
};

struct ThresholdCase {
    const char* name;
    std::optional<std::uint32_t> logLevel;
    int messageLevel;
    bool written;
};

class FileLogThreshold : public FileLogTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(FileLogThreshold, WritesWhatPasses) {
    SetDword(kFileLogEnabledValue, 1);
    if (GetParam().logLevel) SetDword(kFileLogLevelValue, *GetParam().logLevel);
    fs::create_directories(Common() / "Corvane");
    XmlUpdaterLog(GetParam().messageLevel, L"xmlUpdater", L"F", 12, L"message %s %d", L"text", 7);
    EXPECT_EQ(LogText().find("message text 7") != std::string::npos, GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Levels, FileLogThreshold,
                         ::testing::Values(ThresholdCase{"Level4At4", 4u, 4, true},
                                           ThresholdCase{"Level2AtDefault", std::nullopt, 2, false},
                                           ThresholdCase{"Level1AtDefault", std::nullopt, 1, true},
                                           ThresholdCase{"Level0AtDefault", std::nullopt, 0, true}),
                         [](const ::testing::TestParamInfo<ThresholdCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(FileLogTest, RecordHeadNamesTheSite) {
    SetDword(kFileLogEnabledValue, 1);
    fs::create_directories(Common() / "Corvane");
    XmlUpdaterLog(1, L"xmlUpdater", L"XMLUpdater::v3::CUpdater::Update", 34, L"first");
    XmlUpdaterFileLog(1, nullptr, nullptr, 0, L"second %S", "narrow");
    const std::string text = LogText();
    EXPECT_NE(text.find("\tFile:xmlUpdater\tFunction:XMLUpdater::v3::CUpdater::Update\tLine:34\tfirst"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.rfind("\r\n", 0), 0u);
    EXPECT_NE(text.find("firstsecond narrow"), std::string::npos) << text;
}

// The file log is the engine's own way out: a URL's user information does not reach it either.
TEST_F(FileLogTest, RecordsKeepNoUserInformationOfAUrl) {
    SetDword(kFileLogEnabledValue, 1);
    fs::create_directories(Common() / "Corvane");
    XmlUpdaterLog(1, L"xmlUpdater", L"F", 12, L"DPX XML Log: %s", L"GET https://user:s3cr3tPW@127.0.0.1:1/u.xml");
    XmlUpdaterFileLog(1, L"xmlUpdater", L"F", 13, L"direct %s", L"ftp://user:s3cr3tPW@h/ and user:pw@h");
    const std::string text = LogText();
    EXPECT_NE(text.find("\tDPX XML Log: GET https://[REDACTED]@127.0.0.1:1/u.xml"), std::string::npos) << text;
    EXPECT_NE(text.find("\tdirect ftp://[REDACTED]@h/ and user:pw@h"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3tPW"), std::string::npos) << text;
}

TEST_F(FileLogTest, OffWithoutTheSwitch) {
    fs::create_directories(Common() / "Corvane");
    XmlUpdaterLog(0, L"a", L"b", 1, L"never");
    EXPECT_FALSE(fs::exists(ExpectedLog()));
    EXPECT_TRUE(log_testing::FileLogPath().empty());
}

TEST_F(FileLogTest, MissingMakerFolderKeepsTheLogOff) {
    SetDword(kFileLogEnabledValue, 1);
    XmlUpdaterLog(0, L"a", L"b", 1, L"never");
    EXPECT_FALSE(fs::exists(Common() / "Corvane"));
    EXPECT_TRUE(log_testing::FileLogPath().empty());
}

TEST_F(FileLogTest, LinkAtTheLogFolderIsRemoved) {
    SetDword(kFileLogEnabledValue, 1);
    fs::create_directories(Common() / "Corvane");
    const fs::path elsewhere = root.Path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, Common() / "Corvane" / "cvlogs");
    XmlUpdaterLog(1, L"a", L"b", 1, L"kept here");
    EXPECT_FALSE(fs::is_symlink(Common() / "Corvane" / "cvlogs"));
    EXPECT_NE(LogText().find("kept here"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(FileLogTest, LinkAtTheMakersFolderKeepsTheLogOff) {
    SetDword(kFileLogEnabledValue, 1);
    fs::create_directories(Common());
    const fs::path elsewhere = root.Path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, Common() / "Corvane");
    XmlUpdaterLog(1, L"a", L"b", 1, L"never");
    EXPECT_TRUE(log_testing::FileLogPath().empty());
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The maker's folder is swapped for a link (leading outside the machine root, where a "cvlogs" link stands) right
// after the walk checked it, as a racing user would: the log folders are still made in the folder that was checked,
// and nothing is removed or made through the link.
TEST_F(FileLogTest, TheMakersFolderSwappedForALinkAfterItsCheckLeadsNowhereElse) {
    SetDword(kFileLogEnabledValue, 1);
    fs::create_directories(Common() / "Corvane");
    const platform::testing::OutsideVictim victim("cvlogs");
    bool swapped = false;
    platform::SetFolderCheckedHookForTesting([&](int, const std::string& name) {
        if (name != "Corvane" || swapped) return;
        swapped = true;
        fs::rename(Common() / "Corvane", Common() / "Corvane-checked");
        fs::create_directory_symlink(victim.Folder(), Common() / "Corvane");
    });
    XmlUpdaterLog(1, L"a", L"b", 1, L"kept in the checked folder");
    platform::SetFolderCheckedHookForTesting({});

    EXPECT_TRUE(swapped);
    EXPECT_TRUE(victim.Untouched()) << victim.Listing();
    std::ifstream file(Common() / "Corvane-checked" / "cvlogs" / platform::CurrentExecutablePath().filename() /
                           "log.txt",
                       std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("kept in the checked folder"), std::string::npos);
}

// A link planted at the log file's own name is refused, never written through.
TEST_F(FileLogTest, ALinkAtTheLogFileIsNotWrittenThrough) {
    SetDword(kFileLogEnabledValue, 1);
    const fs::path folder = ExpectedLog().parent_path();
    fs::create_directories(folder);
    const fs::path target = root.Path() / "target.txt";
    std::ofstream(target) << "untouched";
    fs::create_symlink(target, ExpectedLog());
    XmlUpdaterLog(1, L"a", L"b", 1, L"never through the link");
    std::ifstream file(target);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(fs::is_symlink(ExpectedLog()));
}

TEST_F(FileLogTest, SettingsAreReadOncePerProcess) {
    SetDword(kFileLogEnabledValue, 1);
    fs::create_directories(Common() / "Corvane");
    XmlUpdaterLog(1, L"a", L"b", 1, L"one");
    SetDword(kFileLogEnabledValue, 0);
    XmlUpdaterLog(1, L"a", L"b", 1, L"two");
    EXPECT_NE(LogText().find("two"), std::string::npos);
}

TEST(HostLogger, ReceivesLevelSourceLineAndTextOnly) {
    platform::testing::TestMachineRoot root;
    auto logger = std::make_shared<testing::RecordingLogger>();
    InstallLogger(logger);
    XmlUpdaterLog(3, L"CommandManager", L"XMLUpdater::v3::CCommandManager::Execute", 77, L"command (%s) x %hs %S",
                  L"LOG", "narrow", "other");
    ASSERT_EQ(logger->lines.size(), 1u);
    EXPECT_EQ(logger->lines[0].level, 3);
    EXPECT_EQ(logger->lines[0].sourceFile, L"CommandManager");
    EXPECT_EQ(logger->lines[0].line, 77);
    EXPECT_EQ(logger->lines[0].message, L"command (LOG) x narrow other");

    const std::wstring longText(kLogMessageCapacity, L'a');
    XmlUpdaterLog(1, L"s", L"f", 1, L"%s", longText.c_str());
    ASSERT_EQ(logger->lines.size(), 2u);
    EXPECT_EQ(logger->lines[1].message, L"Failed to create log message string");
    EXPECT_EQ(logger->lines[1].sourceFile, L"XmlUpdaterLogger");
    InstallLogger(nullptr);
}

}  // namespace
}  // namespace XMLUpdater::v3
