#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <map>
#include <optional>
#include <string>

#include "CoreLogTestSupport.h"
#include "InstallCore/src/Utility/Atomic.h"
#include "core_tech/error_category.h"
#include "core_tech/sinks.h"
#include "core_tech/version_info.h"
#include "platform/process/Process.h"
#include "platform/process/ProcessInfo.h"
#include "platform/text/TextEncoding.h"

namespace InstallCore {
namespace {

using testing::LoggedSession;
using testing::ThresholdGuard;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kChildBound = std::chrono::seconds(30);
constexpr char kChildVariable[] = "QDX_CORE_LOG_CHILD";

std::string ExecutableName() { return platform::CurrentExecutablePath().filename().string(); }

// The product version in this program's version note, read from its file.
std::string ExecutableProductVersion() {
    const std::wstring path = platform::Utf8ToWide(platform::CurrentExecutablePath().native());
    core_tech::v1::version_string_request request;
    request.kind = static_cast<std::uint32_t>(core_tech::v1::version_string_kind::product_version);
    if (core_tech::v1::get_file_version_strings(path.c_str(), path.size(), &request, 1) || !request.value) return {};
    return platform::WideToUtf8(*request.value);
}

// One DISABLED_ test of CoreLogChild, run in a child copy of this program; its output is kept for messages.
struct Child {
    platform::Process process;
    platform::UniqueFd output;

    // Waits for the end of the child; its exit code, or -1000 when it did not finish in time.
    int Finish(std::string& text) {
        text.clear();
        char chunk[4096];
        for (ssize_t got; (got = ::read(output.Get(), chunk, sizeof(chunk))) != 0;) {
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;
            text.append(chunk, static_cast<std::size_t>(got));
        }
        const platform::ProcessWaitResult result = process.Wait(kChildBound);
        return result.status == platform::ProcessWaitStatus::Finished ? result.exitCode : -1000;
    }
};

Child StartChild(const char* test, const std::string& argument) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::UniqueFd read(fds[0]);
    platform::UniqueFd write(fds[1]);
    platform::ProcessOptions options;
    options.arguments = {"--gtest_also_run_disabled_tests", std::string("--gtest_filter=CoreLogChild.") + test};
    options.environment = {{kChildVariable, argument}};
    options.stdoutFd = write.Get();
    options.stderrFd = write.Get();
    std::error_code error;
    Child child{platform::Process::Start(platform::CurrentExecutablePath(), options, error), std::move(read)};
    EXPECT_FALSE(error) << error.message();
    return child;
}

struct ThresholdCase {
    log_level level;
    std::uint8_t threshold;
    std::int32_t sinkThreshold;
};

TEST(CoreLog, LevelsAgainstBothThresholds) {
    ThresholdGuard guard;
    LoggedSession session;
    ASSERT_EQ(session.StartResult(), platform::ERROR_SUCCESS);
    std::vector<ThresholdCase> cases;
    for (log_level level = 1; level <= 6; ++level) {
        for (std::uint8_t threshold : {1, 3, 6, 7}) {
            for (std::int32_t sink : {1, 3, 7}) cases.push_back({level, threshold, sink});
        }
    }
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ThresholdCase& c = cases[i];
        log_threshold.store(c.threshold);
        log_sink_threshold.store(c.sinkThreshold);
        int evaluated = 0;
        auto argument = [&evaluated] { return ++evaluated; };
        CORE_LOG(c.level, L"case %u level %u evaluated %d", static_cast<unsigned>(i), static_cast<unsigned>(c.level),
                 argument());
        const bool made = c.level >= c.threshold;
        EXPECT_EQ(evaluated, made ? 1 : 0) << "case " << i;
        EXPECT_EQ(log_level_enabled(c.level), made) << "case " << i;
        // Level 6 passes the second test whatever its value.
        if (made && (c.level == 6 || c.level >= c.sinkThreshold)) {
            expected.push_back("case " + std::to_string(i) + " level " + std::to_string(c.level) + " evaluated 1");
        }
    }
    // The process's first passing call may add the line of reading the program's name; only the cases count.
    std::vector<std::string> made;
    for (const std::string& message : session.Messages()) {
        if (message.rfind("case ", 0) == 0) made.push_back(message);
    }
    EXPECT_EQ(made, expected);
}

TEST(CoreLog, DefaultsAndTheVerboseSwitch) {
    ThresholdGuard guard;
    LoggedSession session;
    log_threshold.store(3);
    log_sink_threshold.store(3);
    CORE_LOG(1, L"verbose before");
    CORE_LOG(2, L"warning before");
    CORE_LOG(4, L"error before");
    log_enable_verbose();
    EXPECT_EQ(log_threshold.load(), 1);
    EXPECT_EQ(log_sink_threshold.load(), 1);
    CORE_LOG(1, L"verbose after");
    EXPECT_THAT(session.Messages(), ElementsAre("error before", "verbose after"));
}

TEST(CoreLog, EventNamesItsSiteAndProcess) {
    LoggedSession session;
    const int line = __LINE__ + 1;
    CORE_LOG(4, L"%ls and %hs: %d", L"wide \u00e9", "narrow \xC3\xA9", -5);
    const auto events = session.Events();
    ASSERT_EQ(events.size(), 1u);
    const etw_logging::v1::log_event& event = events[0];
    EXPECT_EQ(event.message, "wide \xC3\xA9 and narrow \xC3\xA9: -5");
    EXPECT_EQ(event.level, 4);
    EXPECT_EQ(event.source_file, "CoreLogTest.cpp");
    EXPECT_EQ(event.function, "");
    EXPECT_EQ(event.line, line);
    EXPECT_EQ(event.process_file_name, ExecutableName());
    EXPECT_EQ(event.module_name, ExecutableName());
    EXPECT_EQ(event.component_name, "install_core");
    EXPECT_THAT(event.product_version, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"));
    EXPECT_EQ(event.product_version, ExecutableProductVersion());
}

TEST(CoreLog, MessagesAroundTheInlineBufferAreWhole) {
    LoggedSession session;
    const std::wstring fits(4095, L'a');
    const std::wstring measured(4096, L'b');
    const std::wstring longer(6000, L'c');
    CORE_LOG(6, L"%ls", fits.c_str());
    CORE_LOG(6, L"%ls", measured.c_str());
    CORE_LOG(6, L"%ls!", longer.c_str());
    EXPECT_THAT(session.Messages(),
                ElementsAre(std::string(4095, 'a'), std::string(4096, 'b'), std::string(6000, 'c') + "!"));
}

// Every line passes the one redaction: a URL keeps scheme, host, port and path, never its user information, in a
// message of the inline buffer as in a longer one; text without a scheme stays as written.
TEST(CoreLog, MessagesKeepNoUserInformationOfAUrl) {
    LoggedSession session;
    const std::wstring longer(5000, L'c');
    CORE_LOG(6, L"GET %ls failed", L"https://user:s3cr3tPW@127.0.0.1:1/u.xml");
    CORE_LOG(6, L"%ls ftp://user:s3cr3tPW@h/", longer.c_str());
    static constexpr log_site site{L"site https://user:s3cr3tPW@h/", CORE_LOG_SOURCE_FILE, "", __LINE__};
    CORE_LOG_AT(&site, 6);
    CORE_LOG(6, L"mail user:pw@h and https://h/a@b");
    EXPECT_THAT(session.Messages(),
                ElementsAre("GET https://[REDACTED]@127.0.0.1:1/u.xml failed",
                            std::string(5000, 'c') + " ftp://[REDACTED]@h/", "site https://[REDACTED]@h/",
                            "mail user:pw@h and https://h/a@b"));
}

TEST(CoreLog, RejectedFormatGivesAnEmptyMessageNotAMissingEvent) {
    LoggedSession session;
    int count = 0;
    // CORE_LOG refuses these formats at compile time; a site made by hand still reaches the formatter with them.
    static constexpr log_site counting{L"counting %n", CORE_LOG_SOURCE_FILE, "", __LINE__};
    static constexpr log_site unknown{L"unknown %y conversion", CORE_LOG_SOURCE_FILE, "", __LINE__};
    CORE_LOG_AT(&counting, 6, &count);
    CORE_LOG_AT(&unknown, 6);
    EXPECT_THAT(session.Messages(), ElementsAre("", ""));
    EXPECT_EQ(count, 0);
}

TEST(CoreLog, WithoutAnySessionTheMessageIsDroppedAndLaterOnesStillArrive) {
    platform::testing::TestMachineRoot root;
    CORE_LOG(6, L"nobody listens %d", 1);
    // A session that starts afterwards gets only what is logged from then on: nothing was kept back for it, and
    // the call that found nobody left the log call working.
    platform::trace::testing::ScopedSession session(L"late", root.Path() / "late.etl");
    ASSERT_EQ(session.Result(), platform::ERROR_SUCCESS);
    session.Enable(*platform::trace::GuidFromString(testing::kProductControlGuid), 6, 0);
    CORE_LOG(6, L"somebody listens %d", 2);
    ASSERT_EQ(platform::trace::FlushTraceSession(L"late"), platform::ERROR_SUCCESS);
    std::vector<std::string> messages;
    for (const auto& record : platform::trace::testing::ReadAllRecords(root.Path() / "late.etl")) {
        etw_logging::v1::log_event event;
        ASSERT_TRUE(etw_logging::v1::decode_log_event(record, event));
        messages.push_back(event.message);
    }
    EXPECT_THAT(messages, ElementsAre("somebody listens 2"));
}

TEST(CoreReportErrorEx, LogsTheErrorWithItsLocation) {
    ThresholdGuard guard;
    LoggedSession session;
    const core_tech::v1::error_location location{nullptr, "setup.cpp", "run", 12};
    const core_tech::v1::error_location bare{nullptr, "other.cpp", nullptr, 3};
    const std::error_code denied = core_tech::v1::make_win32_error(5);
    core_report_error_ex(denied, location, L"first \u00e9");
    core_report_error_ex(std::error_code(0, core_tech::v1::win32_category()), location, L"no error");
    core_report_error_ex(denied, bare, L"second");
    log_threshold.store(6);
    core_report_error_ex(denied, location, L"above the threshold");
    const std::string text = denied.message();
    const auto events = session.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "core_report_error_ex: " + text + " - info: setup.cpp run 12  - first \xC3\xA9");
    EXPECT_EQ(events[0].level, 5);
    EXPECT_EQ(events[0].source_file, "core_tech_sinks_impl");
    EXPECT_EQ(events[0].line, 108);
    EXPECT_EQ(events[1].message, "core_report_error_ex: " + text + " - info: other.cpp  3  - second");
}

TEST(TestAndSetFlag, ReturnsThePreviousValueOnce) {
    std::atomic<std::uint8_t> flag{0};
    EXPECT_EQ(TestAndSetFlag(flag), 0);
    EXPECT_EQ(TestAndSetFlag(flag), 1);
    EXPECT_EQ(flag.load(), 1);
}

TEST(CoreLogProcesses, RecordsOfTwoProcessesLandWholeInOneFile) {
    LoggedSession session;
    ASSERT_EQ(session.StartResult(), platform::ERROR_SUCCESS);
    constexpr int kCount = 300;
    Child first = StartChild("DISABLED_Emit", "first:" + std::to_string(kCount));
    Child second = StartChild("DISABLED_Emit", "second:" + std::to_string(kCount));
    for (Child* child : {&first, &second}) {
        std::string output;
        EXPECT_EQ(child->Finish(output), 0) << output;
    }
    std::map<std::string, int> next;
    const auto events = session.Events();
    EXPECT_EQ(events.size(), 2u * kCount);
    for (const auto& event : events) {
        const std::string tag = event.message.substr(0, event.message.find(' '));
        const int index = next[tag]++;
        const std::string expected = tag + " " + std::to_string(index) + " " + std::string(index * 7 % 1000, 'p');
        EXPECT_EQ(event.message, expected);
        EXPECT_EQ(event.level, 6);
        EXPECT_EQ(event.process_file_name, ExecutableName());
    }
    EXPECT_EQ(next["first"], kCount);
    EXPECT_EQ(next["second"], kCount);
}

TEST(CoreLogProcesses, FirstAssertionIsLoggedAndEndsTheProcess) {
    LoggedSession session;
    Child child = StartChild("DISABLED_Assert", "assert");
    std::string output;
    const int exitCode = child.Finish(output);
    EXPECT_NE(exitCode, 0) << output;
    EXPECT_NE(exitCode, -1000) << output;
    EXPECT_EQ(output.find("OK ]"), std::string::npos) << output;  // it never got back to the test
    const auto messages = session.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "core_assert_handler: [2] check.cpp check_it 77 x == y");
}

TEST(CoreLogProcesses, LogCallsAfterTheProviderIsGoneAreDropped) {
    LoggedSession session;
    Child child = StartChild("DISABLED_LogAtExit", "exit");
    std::string output;
    EXPECT_EQ(child.Finish(output), 0) << output;
    EXPECT_THAT(session.Messages(), ElementsAre("before exit"));
}

TEST(CoreLogProcesses, FirstCallWhileVerboseLogsTheNameReadingWithoutWaitingForItself) {
    LoggedSession session;
    Child child = StartChild("DISABLED_VerboseFirstCall", "verbose");
    std::string output;
    EXPECT_EQ(child.Finish(output), 0) << output;
    const auto events = session.Events();
    ASSERT_EQ(events.size(), 2u);
    // Logged while the name was being read: it goes out without the name.
    EXPECT_EQ(events[0].message, "get_process_module_name got process module name: " +
                                     platform::CurrentExecutablePath().string());
    EXPECT_EQ(events[0].level, 1);
    EXPECT_EQ(events[0].process_file_name, "");
    EXPECT_EQ(events[1].message, "first");
    EXPECT_EQ(events[1].process_file_name, ExecutableName());
}

// The child sides of the tests above; they run only when a test starts them.
std::optional<std::string> ChildArgument() {
    const char* value = std::getenv(kChildVariable);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

TEST(CoreLogChild, DISABLED_Emit) {
    const std::optional<std::string> argument = ChildArgument();
    ASSERT_TRUE(argument);
    const std::string tag = argument->substr(0, argument->find(':'));
    const int count = std::stoi(argument->substr(argument->find(':') + 1));
    for (int i = 0; i < count; ++i) {
        CORE_LOG(6, L"%hs %d %hs", tag.c_str(), i, std::string(i * 7 % 1000, 'p').c_str());
    }
}

TEST(CoreLogChild, DISABLED_Assert) {
    ASSERT_TRUE(ChildArgument());
    static constexpr core_tech::v1::assertion_record record{"x == y", "check.cpp", "check_it", 77};
    core_assert_handler(&record, 2);
}

TEST(CoreLogChild, DISABLED_VerboseFirstCall) {
    ASSERT_TRUE(ChildArgument());
    log_enable_verbose();
    CORE_LOG(1, L"first");
}

void LogAtExit() { CORE_LOG(6, L"after the provider is gone"); }

TEST(CoreLogChild, DISABLED_LogAtExit) {
    ASSERT_TRUE(ChildArgument());
    // Registered before the provider exists, so it runs after the provider's exit-time destruction.
    std::atexit(LogAtExit);
    CORE_LOG(6, L"before exit");
    std::exit(0);
}

}  // namespace
}  // namespace InstallCore
