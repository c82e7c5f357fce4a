#include "InstallCore/src/Utility/Integration/EtwLogSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core_tech/testing/dynamic_api_override.h"
#include "etw-logging/detail/log_folder.h"
#include "etw-logging/etw-controller/etw_controller.h"
#include "etw-logging/etw-controller/log_file_names.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/process/EnvironmentVariables.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"
#include "platform/trace/DebugOutput.h"
#include "platform/trace/TraceControl.h"
#include "platform/trace/TraceEventRegistration.h"
#include "platform/trace/TraceSession.h"

namespace InstallCore {
namespace {

namespace fs = std::filesystem;

// A fresh machine root whose log folder and debugger output belong to the test; stops the product's session at
// the end.
class EtwLogSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        etw_logging::v1::log_folder().recompute();
        platform::WriteEnvironmentVariable(platform::kDebugOutputVariable, (root_.Path() / "debug.txt").native());
        table_.set(core_tech::v1::detail::api_id::NtTraceControl,
                   reinterpret_cast<core_tech::v1::detail::api_proc>(&platform::trace::NtTraceControl));
    }
    void TearDown() override {
        platform::trace::StopTraceSession(etw_logging::v1::default_session_settings().session_name);
        platform::WriteEnvironmentVariable(platform::kDebugOutputVariable, std::nullopt);
        etw_logging::v1::log_folder().recompute();
    }

    fs::path LogFolder() const { return fs::path(platform::WideToUtf8(etw_logging::v1::log_folder().path())); }
    std::string DebugOutput() const {
        std::ifstream file(root_.Path() / "debug.txt");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    std::vector<std::string> RollingFiles() const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(LogFolder(), error)) {
            const std::wstring name = platform::Utf8ToWide(entry.path().filename().native());
            if (std::regex_match(name, etw_logging::v1::log_file_name_pattern())) {
                names.push_back(entry.path().filename().native());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static void SetDebugLogging(std::uint32_t value) {
        platform::HKEY key = nullptr;
        ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane", 0, nullptr, 0,
                                           platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, nullptr, &key,
                                           nullptr),
                  platform::ERROR_SUCCESS);
        EXPECT_EQ(platform::RegSetValueEx(key, L"framework-debug-logging", 0, platform::REG_DWORD,
                                          reinterpret_cast<const std::uint8_t*>(&value), sizeof(value)),
                  platform::ERROR_SUCCESS);
        platform::RegCloseKey(key);
    }
    std::uint64_t SessionHandle() const {
        platform::trace::TraceSessionInfo info;
        return platform::trace::QueryTraceSession(etw_logging::v1::default_session_settings().session_name, info) ==
                       platform::ERROR_SUCCESS
                   ? info.handle
                   : 0;
    }

    platform::testing::TestMachineRoot root_;
    core_tech::v1::testing::scoped_dynamic_api_override table_;
    testing::ThresholdGuard thresholds_;
};

TEST_F(EtwLogSessionTest, InstallerStartRunsTheSessionAndBeginsANewFile) {
    ASSERT_TRUE(EtwLogSession::Start());
    EXPECT_NE(SessionHandle(), 0u);
    const auto files = RollingFiles();
    ASSERT_EQ(files.size(), 2u);  // the session's first file and the run's own
    EXPECT_TRUE(files[0].ends_with("-1.etl"));
    EXPECT_TRUE(files[1].ends_with("-2.etl"));
    EXPECT_EQ(DebugOutput(), "");

    // The next run joins the same session and again begins a file of its own.
    const std::uint64_t handle = SessionHandle();
    ASSERT_TRUE(EtwLogSession::Start());
    EXPECT_EQ(SessionHandle(), handle);
    ASSERT_EQ(RollingFiles().size(), 3u);
    EXPECT_TRUE(RollingFiles()[2].ends_with("-3.etl"));
}

// Each call's controller lives only for that call and the session runs on without it: none of them listens for
// provider changes, whose watch the kernel takes a grace period to close when the controller goes.
TEST_F(EtwLogSessionTest, OneShotCallsDoNotListenForProviderChanges) {
    struct Call {
        const char* name;
        bool (*run)();
    };
    const Call calls[] = {
        {"installer start", [] { return EtwLogSession::Start(); }},
        {"installer start of a running session", [] { return EtwLogSession::Start(); }},
        {"joiner start", [] { return EtwLogSession::Start(EtwLogSession::StartKind::Joiner); }},
        {"flush", [] {
             EtwLogSession::Flush();
             return true;
         }},
    };
    for (const Call& call : calls) {
        const std::uint64_t before = platform::trace::ListeningRegistrationsMade();
        EXPECT_TRUE(call.run()) << call.name;
        EXPECT_EQ(platform::trace::ListeningRegistrationsMade() - before, 0u) << call.name;
    }
    EXPECT_NE(SessionHandle(), 0u);
}

TEST_F(EtwLogSessionTest, FailedRollOverStillCountsAsStarted) {
    table_.clear(core_tech::v1::detail::api_id::NtTraceControl);
    ASSERT_TRUE(EtwLogSession::Start());
    EXPECT_NE(SessionHandle(), 0u);
    EXPECT_EQ(RollingFiles().size(), 1u);
    EXPECT_EQ(DebugOutput(), "[InstallCore] failed to flush and increment etw-logging session\n");
}

TEST_F(EtwLogSessionTest, JoinerStartsWithoutRollOver) {
    EtwLogSession session;
    // The machine has no product installed: legacy is decided from it, so nothing is started.
    EXPECT_TRUE(session.Started());
    EXPECT_EQ(SessionHandle(), 0u);
    ASSERT_TRUE(EtwLogSession::Start());  // the installer starts it
    ASSERT_TRUE(EtwLogSession::Start(EtwLogSession::StartKind::Joiner));
    EXPECT_EQ(RollingFiles().size(), 2u);  // no further file from the joiner
}

TEST_F(EtwLogSessionTest, WithoutAControllerNothingStartsAndFlushSaysSo) {
    fs::create_directories(root_.Path() / "elsewhere");
    fs::create_directories(LogFolder().parent_path());
    fs::create_directory_symlink(root_.Path() / "elsewhere", LogFolder());
    SetDebugLogging(1);
    {
        EtwLogSession session;
        session.SetFlushAtExit(true);
        EXPECT_FALSE(session.Started());
    }
    EXPECT_EQ(log_threshold.load(), 3u);  // no verbose switch without a session
    EXPECT_FALSE(EtwLogSession::Start());
    EtwLogSession::Flush();
    EXPECT_EQ(SessionHandle(), 0u);
    EXPECT_EQ(DebugOutput(),
              "[InstallCore] failed to get etw-logging controller instance\n"
              "[InstallCore] failed to get etw-logging controller instance\n"
              "[InstallCore] failed to get etw-logging controller instance\n");
    EXPECT_TRUE(fs::is_empty(root_.Path() / "elsewhere"));
}

TEST_F(EtwLogSessionTest, FlushOfAMissingSessionSaysSoAndOfARunningOneIsQuiet) {
    EtwLogSession::Flush();
    EXPECT_EQ(DebugOutput(), "[InstallCore] failed to flush etw-logging session\n");
    ASSERT_TRUE(EtwLogSession::Start());
    EtwLogSession::Flush();
    EXPECT_EQ(DebugOutput(), "[InstallCore] failed to flush etw-logging session\n");
}

struct DebugLoggingCase {
    const char* label;
    bool present;
    std::uint32_t value;
    bool expected;
};

class EtwLogSessionDebugLogging : public EtwLogSessionTest, public ::testing::WithParamInterface<DebugLoggingCase> {};

TEST_P(EtwLogSessionDebugLogging, OnlyANonZeroValueSwitchesToVerbose) {
    testing::LoggedSession logged;
    ASSERT_EQ(logged.StartResult(), platform::ERROR_SUCCESS);
    if (GetParam().present) SetDebugLogging(GetParam().value);
    const bool enabled = EtwLogSession::IsDebugLoggingEnabled();
    EXPECT_EQ(enabled, GetParam().expected);
    if (enabled) EtwLogSession::EnableVerboseLogging();
    EXPECT_EQ(log_threshold.load(), enabled ? 1u : 3u);
    EXPECT_EQ(log_sink_threshold.load(), enabled ? 1 : 3);

    std::vector<std::string> expected;
    if (GetParam().expected) expected = {"Framework debug logging enabled", "Enable ETW verbose logging"};
    const auto events = logged.Events();
    std::vector<std::string> messages;
    for (const auto& event : events) messages.push_back(event.message);
    EXPECT_EQ(messages, expected);
    for (const auto& event : events) EXPECT_EQ(event.level, log_level_always);
}

INSTANTIATE_TEST_SUITE_P(Values, EtwLogSessionDebugLogging,
                         ::testing::Values(DebugLoggingCase{"Absent", false, 0, false},
                                           DebugLoggingCase{"Zero", true, 0, false},
                                           DebugLoggingCase{"One", true, 1, true},
                                           DebugLoggingCase{"AllBits", true, 0xFFFFFFFFu, true}),
                         [](const ::testing::TestParamInfo<DebugLoggingCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
}  // namespace InstallCore
