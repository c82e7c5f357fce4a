#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/fail_fast.h"
#include "core_tech/testing/assertion_sink_override.h"

namespace core_tech::v1 {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kSinkPrefix = "core_report_error_ex: ";

std::vector<std::string> ReportLines(InstallCore::testing::LoggedSession& session) {
    std::vector<std::string> lines;
    for (const auto& message : session.Messages()) {
        if (message.rfind(kSinkPrefix, 0) != 0) lines.push_back(message);
    }
    return lines;
}

std::vector<std::string> SinkLines(InstallCore::testing::LoggedSession& session) {
    std::vector<std::string> lines;
    for (const auto& message : session.Messages()) {
        if (message.rfind(kSinkPrefix, 0) == 0) lines.push_back(message);
    }
    return lines;
}

std::string GenericText(int value) { return std::generic_category().message(value); }

std::unique_ptr<error_context_interface> TwoEntryContext() {
    auto context = make_error_context();
    context->add("path", source_location::current(), std::wstring_view(L"/opt/\u00e9t\u00e9"));
    context->add("size", source_location::current(), std::int64_t{-5});
    return context;
}

// One row per line shape: the report line, and whether the sink saw it.
struct ReportCase {
    const char* name;
    const wchar_t* tag;
    std::uint32_t flags;
    std::uint8_t level;
    int code;
    bool with_context;
    std::string expected_line;  // empty: nothing logged
    bool expected_sink;
};

class ErrorReportLine : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ErrorReportLine, MatchesItsShape) {
    const ReportCase& row = GetParam();
    InstallCore::testing::ThresholdGuard thresholds;
    InstallCore::testing::LoggedSession session;
    ASSERT_EQ(session.StartResult(), platform::ERROR_SUCCESS);
    const auto context = row.with_context ? TwoEntryContext() : nullptr;

    const error_location location("wof", 321, row.tag, row.flags, row.level);
    const std::error_code result =
        report_error(location, L"could not open \u00e9", context.get(), row.code, std::generic_category());

    EXPECT_EQ(result, std::error_code(row.code, std::generic_category()));
    const auto lines = ReportLines(session);
    if (row.expected_line.empty()) {
        EXPECT_TRUE(lines.empty());
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], row.expected_line);
    }
    const auto sink = SinkLines(session);
    EXPECT_EQ(sink.size(), row.expected_sink ? 1u : 0u);
    if (row.expected_sink && row.with_context) {
        EXPECT_THAT(sink[0], HasSubstr("could not open \xC3\xA9\n[0] 'path'"));
    }
}

const std::string kContextText = "\n[0] 'path'='/opt/\xC3\xA9t\xC3\xA9'\n[1] 'size'='-5'";

INSTANTIATE_TEST_SUITE_P(
    Shapes, ErrorReportLine,
    ::testing::Values(
        ReportCase{"NoErrorNoTag", nullptr, 0, 6, 0, false, "could not open \xC3\xA9", false},
        ReportCase{"NoErrorTag", L"core.wof", 0, 6, 0, false, "[core.wof] could not open \xC3\xA9", false},
        ReportCase{"ErrorNoTag", nullptr, 0, 4, 13, false,
                   "[generic:0xd] could not open \xC3\xA9 (" + GenericText(13) + ")", true},
        ReportCase{"ErrorTag", L"core.wof", 0, 4, 22, false,
                   "[core.wof][generic:0x16] could not open \xC3\xA9 (" + GenericText(22) + ")", true},
        ReportCase{"ErrorWithContext", L"core.wof", 0, 4, 2, true,
                   "[core.wof][generic:0x2] could not open \xC3\xA9 (" + GenericText(2) + ")" + kContextText, true},
        ReportCase{"NoSinkFlagKeepsContextLines", nullptr, error_flag_no_sink, 4, 2, true,
                   "[generic:0x2] could not open \xC3\xA9 (" + GenericText(2) + ")" + kContextText, false},
        ReportCase{"SilentLogsNothing", L"core.wof", error_flag_silent, 4, 22, true, "", false},
        ReportCase{"StrictAtLevelSixLogs", nullptr, error_flag_strict, 6, 0, false, "could not open \xC3\xA9",
                   false},
        ReportCase{"BelowThresholdStillSinks", nullptr, 0, 1, 5, false, "", true},
        ReportCase{"BelowThresholdWithoutSinkIsQuiet", nullptr, error_flag_no_sink, 1, 5, false, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorReport, MakeErrcErrorFormatsTheMessage) {
    InstallCore::testing::ThresholdGuard thresholds;
    InstallCore::testing::LoggedSession session;
    const std::wstring path = L"opt/product";
    const auto result = make_errc_error(22, error_location("wof", 10, L"core.wof", 0, 4),
                                        L"path must begin with a drive letter (X:\\...): '%.*ls'",
                                        static_cast<int>(path.size()), path.c_str());
    EXPECT_EQ(result, std::error_code(22, std::generic_category()));
    const auto lines = ReportLines(session);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[core.wof][generic:0x16] path must begin with a drive letter (X:\\...): 'opt/product' (" +
                            GenericText(22) + ")");
    const auto events = session.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].level, 4);
    EXPECT_EQ(events[0].source_file, "wof");
    EXPECT_EQ(events[0].line, 10);
}

TEST(ErrorReport, MakeErrorWithSilentFlagOnlyReturnsTheCode) {
    InstallCore::testing::LoggedSession session;
    const auto result =
        make_errc_error(22, CORE_ERROR_LOCATION(L"core.wof", error_flag_silent, 4), L"%ls", L"never formatted");
    EXPECT_EQ(result, std::error_code(22, std::generic_category()));
    EXPECT_TRUE(session.Messages().empty());
}

TEST(ErrorReport, WrapErrorCarriesTheOutcomeContext) {
    InstallCore::testing::LoggedSession session;
    outcome<int> failed{make_win32_error(5)};
    failed.error_record().add_context("key", "value");
    const auto result = wrap_error(failed, error_location("reg", 7, nullptr, error_flag_no_sink, 4), L"step %d", 3);
    EXPECT_EQ(result, make_win32_error(5));
    const auto lines = ReportLines(session);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("[win32:0x5] step 3 ("));
    EXPECT_THAT(lines[0], HasSubstr(")\n[0] 'key'='value'"));

    const outcome<int> succeeded{42};
    EXPECT_EQ(wrap_error(succeeded, error_location("reg", 8, nullptr, 0, 6), L"fine"),
              std::error_code(0, std::system_category()));
}

// Exceptions: the code each kind carries and the text it produces.
struct ExceptionCase {
    const char* name;
    std::exception_ptr exception;
    std::error_code expected_code;
    std::string expected_prefix;
};

class ErrorFromException : public ::testing::TestWithParam<ExceptionCase> {};

TEST_P(ErrorFromException, ClassifiesTheException) {
    const ExceptionCase& row = GetParam();
    InstallCore::testing::LoggedSession session;
    const auto result =
        make_error_from_exception(row.exception, error_location("x", 1, nullptr, error_flag_no_sink, 4), L"while %ls",
                                  L"loading");
    EXPECT_EQ(result, row.expected_code);
    const auto lines = ReportLines(session);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith(row.expected_prefix));
}

std::exception_ptr Nested() {
    try {
        throw std::make_exception_ptr(std::runtime_error("inner"));
    } catch (...) {
        return std::current_exception();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ErrorFromException,
    ::testing::Values(
        ExceptionCase{"RuntimeError", std::make_exception_ptr(std::runtime_error("broken")),
                      {4, std::generic_category()},
                      "[generic:0x4] <<exception>> (std::runtime_error) 'broken': while loading ("},
        ExceptionCase{"BadAlloc", std::make_exception_ptr(std::bad_alloc()), {12, std::generic_category()},
                      "[generic:0xc] while loading ("},
        ExceptionCase{"SystemError", std::make_exception_ptr(std::system_error(make_win32_error(5), "denied")),
                      make_win32_error(5), "[win32:0x5] <<system_error>> denied: "},
        ExceptionCase{"ThrownInt", std::make_exception_ptr(7), {4, std::generic_category()},
                      "[generic:0x4] <<unknown exception>> @ module = 0x0000000000000000 object = "
                      "0x0000000000000000: [i][(null)][(null)][(null)][(null)][(null)][(null)][(null)] (while loading)"},
        ExceptionCase{"NestedPointer", Nested(), {4, std::generic_category()},
                      "[generic:0x4] <<exception>> (std::runtime_error) 'inner': while loading"},
        ExceptionCase{"NullPointer", std::exception_ptr(), {4, std::generic_category()},
                      "[generic:0x4] <<exception>> (std::bad_exception)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorReport, CurrentExceptionLogsNothing) {
    InstallCore::testing::LoggedSession session;
    std::error_code code;
    try {
        throw 3.5;
    } catch (...) {
        code = make_error_from_current_exception();
    }
    EXPECT_EQ(code, std::error_code(4, std::generic_category()));
    try {
        throw std::system_error(make_ntstatus_error(0xC0000034u), "gone");
    } catch (...) {
        code = make_error_from_current_exception();
    }
    EXPECT_EQ(code, make_ntstatus_error(0xC0000034u));
    EXPECT_TRUE(session.Messages().empty());
}

TEST(ErrorReport, NoSinkWhileTheThreadIsAlreadyInsideTheSink) {
    InstallCore::testing::LoggedSession session;
    thread_local_data* data = get_thread_local_data();
    data->report_depth = 1;  // as while the sink's own logging reports an error
    report_error(error_location("x", 1, nullptr, 0, 4), L"nested", nullptr, 5, win32_category());
    data->report_depth = 0;
    EXPECT_EQ(ReportLines(session).size(), 1u);
    EXPECT_TRUE(SinkLines(session).empty());

    report_error(error_location("x", 2, nullptr, 0, 4), L"outer", nullptr, 5, win32_category());
    EXPECT_EQ(SinkLines(session).size(), 1u);
    EXPECT_EQ(data->report_depth, 0);
}

TEST(ErrorReport, UnprintableContextIsLeftOutOfTheLine) {
    InstallCore::testing::LoggedSession session;
    struct throwing_describer : deferred_value_describer {
        const char* name() const noexcept override { return "boom"; }
        std::wstring text(const deferred_value&) const override { throw std::runtime_error("describer failed"); }
    };
    static const throwing_describer describer;
    auto context = make_error_context();
    context->add("d", source_location::current(), deferred_value(nullptr, 1, &describer));
    const auto result =
        report_error(error_location("x", 1, nullptr, error_flag_no_sink, 4), L"m", context.get(), 5, win32_category());
    EXPECT_EQ(result, make_win32_error(5));
    EXPECT_THAT(ReportLines(session), ::testing::ElementsAre("[win32:0x5] m (" + win32_category().message(5) + ")"));
}

// A category whose message cannot be built: the writer logs its own line and still returns the code.
class ThrowingCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "throwing"; }
    std::string message(int) const override { throw std::system_error(make_win32_error(14), "no memory"); }
};

TEST(ErrorReport, FailureWhileWritingGivesTheWriterLine) {
    InstallCore::testing::LoggedSession session;
    static const ThrowingCategory category;
    const auto result = report_error(error_location("x", 1, nullptr, 0, 4), L"m", nullptr, 9, category);
    EXPECT_EQ(result, std::error_code(9, category));
    const auto lines = ReportLines(session);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("failed to report error 'throwing' [0x9]: ''no memory: "));
    EXPECT_THAT(lines[0], ::testing::EndsWith("' [win32:0xe]'"));
    EXPECT_EQ(get_thread_local_data()->report_depth, 0);
}

TEST(ErrorReport, ThrowErrorReportsThenThrows) {
    InstallCore::testing::LoggedSession session;
    const error_location location("x", 1, L"core.t", error_flag_no_sink, 4);
    try {
        throw_error(location, L"caf\u00e9", make_win32_error(2));
        FAIL() << "throw_error returned";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_win32_error(2));
        EXPECT_THAT(e.what(), StartsWith("caf\xC3\xA9"));
    }
    try {
        throw_error(location, std::wstring(L"a\xD800") + L"\u00e9", make_win32_error(2));
    } catch (const std::system_error& e) {
        EXPECT_THAT(e.what(), StartsWith("a  "));
    }
    EXPECT_EQ(ReportLines(session).size(), 2u);
}

TEST(ErrorReport, DescribeCurrentException) {
    try {
        throw std::system_error(make_win32_error(5), "no");
    } catch (...) {
        EXPECT_THAT(describe_current_exception(), StartsWith(L"'no: "));
        EXPECT_THAT(describe_current_exception(), ::testing::EndsWith(L"' [win32:0x5]"));
    }
    try {
        throw std::logic_error("bad");
    } catch (...) {
        EXPECT_EQ(describe_current_exception(), L"'bad'");
    }
    try {
        throw 1;
    } catch (...) {
        EXPECT_EQ(describe_current_exception(), L"unknown exception");
    }
}

void RecordingAssertionSink(const assertion_record* record, int kind) {
    std::fprintf(stderr, "assertion %d %s %s %d\n", kind, record->expression, record->source_file, record->line);
}

TEST(ErrorReportDeathTest, StrictReportWithoutErrorEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            testing::exchange_assertion_sink(&RecordingAssertionSink);
            make_error(std::error_code(0, win32_category()), error_location("x", 1, nullptr, error_flag_strict, 4),
                       L"no error");
        },
        "assertion 1 !strict report_error 154");
}

}  // namespace
}  // namespace core_tech::v1
