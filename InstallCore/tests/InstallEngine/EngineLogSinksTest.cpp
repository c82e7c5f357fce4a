/*
 * Makes the same logging call twice, first with a Logger installed as the engine's host logger and
 * then with none, and compares what arrived each time with one expected UTF-8 text. The first
 * result is read from the events of the fixture's log session, the second by splitting the file
 * log into records. The host logger and the file log are set through free functions rather than
 * held by the fixture, so it resets both before and after a case. Within the test the order
 * counts: the file log is switched on only once the host logger is gone.
 */
#include "InstallCore/src/InstallEngine/Logger.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "platform/registry/Registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// One engine log line, with wide and narrow text arguments, reaches the install's log session (through the
// engine's host logger) and the engine's own file log (no host logger) with the same text.
namespace InstallCore::testing {
namespace {

namespace fs = std::filesystem;
namespace xu = XMLUpdater::v3;

struct SinkCase {
    const char* name;
    // A lambda without captures converts to this plain pointer, so the test can repeat the
    // identical call for both sinks.
    void (*logLine)();
    std::string expected;  // UTF-8
};

// gtest finds this by argument-dependent lookup when it prints a parameter; without it a failure
// would show the struct's raw bytes.
void PrintTo(const SinkCase& sinkCase, std::ostream* out) { *out << sinkCase.name; }

// In these wide formats a bare %s takes wide text and %S narrow text, while h and w or l fix the
// width whatever the letter's case. A count limits the text: 3 with "abcdef" gives "abc", and 2
// with L"ωxyz" gives "ωx", two characters although ω takes two bytes in UTF-8.
const SinkCase kCases[] = {
    {"BareAndLongWideWithShortNarrow",
     [] {
         XMLUPDATER_LOG(0, L"xmlUpdater", L"Sinks", L"Copied %s to %hs (%ls)", L"C:\\Program Files\\Grüße",
                        "/opt/ünïcode", L"wide ß");
     },
     "Copied C:\\Program Files\\Grüße to /opt/ünïcode (wide ß)"},
    {"CapitalNarrowAndWideWidthLetters",
     [] { XMLUPDATER_LOG(0, L"xmlUpdater", L"Sinks", L"%S|%ws|%hS|%d", "narrow ä", L"wide €", "narrow ø", 42); },
     "narrow ä|wide €|narrow ø|42"},
    {"CountedTexts",
     [] { XMLUPDATER_LOG(0, L"xmlUpdater", L"Sinks", L"[%.*hs][%.*ls]", 3, "abcdef", 2, L"ωxyz"); },
     "[abc][ωx]"},
};

class EngineLogSinksTest : public ::testing::TestWithParam<SinkCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(log_.StartResult(), platform::ERROR_SUCCESS);
        xu::InstallLogger(nullptr);
        xu::log_testing::ResetFileLog();
    }
    void TearDown() override {
        xu::InstallLogger(nullptr);
        xu::log_testing::ResetFileLog();
    }

    static void SetDword(const wchar_t* name, std::uint32_t value) {
        platform::HKEY key = nullptr;
        ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, xu::kFileLogKey, 0, nullptr, 0,
                                           platform::KEY_SET_VALUE, nullptr, &key, nullptr),
                  platform::ERROR_SUCCESS);
        platform::RegSetValueEx(key, name, 0, platform::REG_DWORD, reinterpret_cast<const std::uint8_t*>(&value),
                                sizeof value);
        platform::RegCloseKey(key);
    }

    // The messages of the file log's records: each record is "\r\n" then four tab-ended head fields.
    std::vector<std::string> FileLogMessages() const {
        std::ifstream file(xu::log_testing::FileLogPath(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::vector<std::string> messages;
        // Text ahead of the first "\r\n" belongs to no record. For "\r\nA\tB\tC\tD\tCopied" the
        // four tabs move `at` to 2, 4, 6 and 8, and the message is "Copied". A file that cannot be
        // opened reads as empty text and gives no messages.
        for (std::size_t start = text.find("\r\n"); start != std::string::npos;) {
            const std::size_t end = text.find("\r\n", start + 2);
            const std::string record = text.substr(start + 2, end == std::string::npos ? end : end - start - 2);
            std::size_t at = 0;
            for (int field = 0; field < 4 && at != std::string::npos; ++field) {
                at = record.find('\t', at);
                if (at != std::string::npos) ++at;
            }
            // A record with fewer than four tabs is dropped, while tabs after the fourth stay part
            // of the message.
            if (at != std::string::npos) messages.push_back(record.substr(at));
            start = end;
        }
        return messages;
    }

    std::vector<std::string> SessionMessagesOfTheEngine() {
        std::vector<std::string> messages;
        for (const auto& event : log_.Events()) {
            // The session may hold events from elsewhere, which would upset the exact comparison
            // in the test.
            if (event.function == "XmlUpdater" && event.source_file == "xmlUpdater") messages.push_back(event.message);
        }
        return messages;
    }

    // Declared before the session, so it is constructed first and destroyed last.
    ThresholdGuard thresholds_;
    LoggedSession log_;
};

TEST_P(EngineLogSinksTest, SessionAndFileLogGetTheSameText) {
    xu::InstallLogger(std::make_shared<Logger>());
    GetParam().logLine();
    const std::vector<std::string> session = SessionMessagesOfTheEngine();

    xu::InstallLogger(nullptr);
    SetDword(xu::kFileLogEnabledValue, 1);
    fs::create_directories(log_.Root().Path() / "var" / "lib" / "Corvane");
    GetParam().logLine();
    const std::vector<std::string> file = FileLogMessages();

    // Comparing whole one-element lists also catches a line that arrived twice or not at all.
    EXPECT_EQ(session, std::vector<std::string>{GetParam().expected});
    EXPECT_EQ(file, std::vector<std::string>{GetParam().expected});
}

INSTANTIATE_TEST_SUITE_P(Lines, EngineLogSinksTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SinkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace InstallCore::testing
