/*
 * Checks the splitting of a command line into arguments by the Windows rules, the joining of
 * arguments into a command line, and the building of one from argv. Tables of cases fix the exact
 * texts, and a random test then checks that splitting undoes joining. The program name follows
 * different rules from the arguments after it, which is why many cases treat the first element
 * apart. An empty command line stands for the running program.
 */
#include "platform/commandline/CommandLine.h"
#include "platform/process/ProcessInfo.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace platform {
namespace {

struct SplitCase {
    const char* name;
    std::wstring commandLine;
    std::vector<std::wstring> expected;
};

// GoogleTest finds this overload through the namespace of SplitCase, so it must stay there.
// Failures then show the case name instead of a dump of the struct.
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class SplitCommandLineCase : public ::testing::TestWithParam<SplitCase> {};

// In arguments, backslashes count just before a quote: four and a quote give two backslashes and a
// quoting mark, three and a quote give one backslash and a literal quote. A doubled quote inside
// quotes gives one quote and quoting goes on. In the program name a backslash is plain text and
// each quote toggles quoting, so "C:\dir\" yields C:\dir\.
TEST_P(SplitCommandLineCase, SplitsAsWindowsDoes) {
    EXPECT_EQ(SplitCommandLine(GetParam().commandLine), GetParam().expected);
}

// The argument rows are the documented examples of the Windows splitter, after a program name.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommandLineCase,
    ::testing::Values(
        SplitCase{"Plain", L"prog a b c", {L"prog", L"a", L"b", L"c"}},
        SplitCase{"QuotedArgument", L"prog \"a b c\" d e", {L"prog", L"a b c", L"d", L"e"}},
        SplitCase{"EscapedQuoteAndBackslashes", L"prog \"ab\\\"c\" \"\\\\\" d", {L"prog", L"ab\"c", L"\\", L"d"}},
        SplitCase{"LiteralBackslashesAndInnerQuotes", L"prog a\\\\\\b d\"e f\"g h",
                  {L"prog", L"a\\\\\\b", L"de fg", L"h"}},
        SplitCase{"OddBackslashesBeforeQuote", L"prog a\\\\\\\"b c d", {L"prog", L"a\\\"b", L"c", L"d"}},
        SplitCase{"EvenBackslashesBeforeQuote", L"prog a\\\\\\\\\"b c\" d e", {L"prog", L"a\\\\b c", L"d", L"e"}},
        SplitCase{"DoubledQuoteInsideQuotes", L"prog a\"b\"\" c d", {L"prog", L"ab\" c d"}},
        SplitCase{"DoubledQuoteKeepsQuoting", L"prog \"a\"\"b c\" d", {L"prog", L"a\"b c", L"d"}},
        SplitCase{"EmptyQuotesOutsideQuotes", L"prog a\"\"b", {L"prog", L"ab"}},
        SplitCase{"EmptyArgument", L"prog \"\" x", {L"prog", L"", L"x"}},
        SplitCase{"EmptyArgumentLast", L"prog \"\"", {L"prog", L""}},
        SplitCase{"UnclosedQuote", L"prog \"a b", {L"prog", L"a b"}},
        SplitCase{"LoneQuoteAtEnd", L"prog \"", {L"prog", L""}},
        SplitCase{"TrailingSpaces", L"prog a   ", {L"prog", L"a"}},
        SplitCase{"Tabs", L"prog\ta\t\tb", {L"prog", L"a", L"b"}},
        SplitCase{"NewlineIsNoSeparator", L"prog a\nb", {L"prog", L"a\nb"}},
        SplitCase{"TrailingBackslashes", L"prog a\\\\ b\\", {L"prog", L"a\\\\", L"b\\"}},
        SplitCase{"QuotedProgramPath", L"\"C:\\Program Files\\app.exe\" /x", {L"C:\\Program Files\\app.exe", L"/x"}},
        SplitCase{"QuotesInsideProgramName", L"C:\\\"Program Files\"\\app.exe /x",
                  {L"C:\\Program Files\\app.exe", L"/x"}},
        SplitCase{"BackslashLiteralInProgramName", L"\"C:\\dir\\\" arg", {L"C:\\dir\\", L"arg"}},
        SplitCase{"BackslashQuoteInProgramNameToggles", L"a\\\"b c\" d", {L"a\\b c", L"d"}},
        SplitCase{"LeadingSpaceGivesEmptyProgramName", L" a b", {L"", L"a", L"b"}},
        SplitCase{"OnlyBlanks", L" \t ", {L""}},
        SplitCase{"EmptyQuotedProgramName", L"\"\" a", {L"", L"a"}},
        SplitCase{"NonAscii", L"prog \x00E4rger \"\x4E2D \x6587\"", {L"prog", L"\x00E4rger", L"\x4E2D \x6587"}},
        SplitCase{"Options", L"install.exe /silent=1 /lang=\"de de\"", {L"install.exe", L"/silent=1", L"/lang=de de"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a truly empty text gives the running program; the OnlyBlanks case above gives one empty
// name instead.
TEST(SplitCommandLine, EmptyTextGivesTheRunningProgram) {
    const std::vector<std::wstring> arguments = SplitCommandLine(L"");
    ASSERT_EQ(arguments.size(), 1u);
    EXPECT_EQ(arguments[0], Utf8ToWide(CurrentExecutablePath().string()));
    EXPECT_FALSE(arguments[0].empty());
}

// The arguments must hold at least the program name, because the test reads element 0. The empty
// list has its own test below.
struct JoinCase {
    const char* name;
    std::vector<std::wstring> arguments;
    std::wstring expected;
};

void PrintTo(const JoinCase& c, std::ostream* os) {
    *os << c.name;
}

class JoinCommandLineCase : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinCommandLineCase, QuotesOnlyWhenNeeded) {
    // Backslashes before a quote are doubled and one more escapes the quote, so a\\"b gets five.
    // Those at the end of a quoted argument are doubled too, so that they don't escape the closing
    // quote. In unquoted arguments and in the program name they stay as they are.
    EXPECT_EQ(JoinCommandLine(GetParam().arguments), GetParam().expected);
    std::vector<std::wstring> expectedSplit = GetParam().arguments;
    // A program name has no way to carry a quote, so joining drops it and the round trip can't
    // bring it back: a"b c returns as ab c.
    std::erase(expectedSplit[0], L'"');
    EXPECT_EQ(SplitCommandLine(JoinCommandLine(GetParam().arguments)), expectedSplit);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinCommandLineCase,
    ::testing::Values(
        JoinCase{"Plain", {L"prog", L"a", L"/b=c"}, L"prog a /b=c"},
        JoinCase{"Space", {L"prog", L"a b"}, L"prog \"a b\""},
        JoinCase{"Tab", {L"prog", L"a\tb"}, L"prog \"a\tb\""},
        JoinCase{"Empty", {L"prog", L""}, L"prog \"\""},
        JoinCase{"Quote", {L"prog", L"a\"b"}, L"prog \"a\\\"b\""},
        JoinCase{"BackslashesBeforeQuote", {L"prog", L"a\\\\\"b"}, L"prog \"a\\\\\\\\\\\"b\""},
        JoinCase{"BackslashesUnquoted", {L"prog", L"a\\\\b\\"}, L"prog a\\\\b\\"},
        JoinCase{"TrailingBackslashQuoted", {L"prog", L"a b\\"}, L"prog \"a b\\\\\""},
        JoinCase{"ProgramWithSpace", {L"C:\\Program Files\\app.exe", L"x"}, L"\"C:\\Program Files\\app.exe\" x"},
        JoinCase{"ProgramEndingInBackslash", {L"C:\\my dir\\", L"x"}, L"\"C:\\my dir\\\" x"},
        JoinCase{"EmptyProgram", {L"", L"x"}, L"\"\" x"},
        JoinCase{"QuoteInProgramIsDropped", {L"a\"b c", L"\"x"}, L"\"ab c\" \"\\\"x\""},
        JoinCase{"ProgramAlone", {L"prog"}, L"prog"},
        JoinCase{"ProgramOfQuotesOnly", {L"\"\""}, L"\"\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JoinCommandLine, NothingJoinsToNothing) {
    EXPECT_EQ(JoinCommandLine({}), L"");
}

// Split(Join(v)) == v for random vectors drawn from the characters that matter to the rules.
TEST(JoinCommandLine, RoundTripsRandomVectors) {
    // The last entry is a null character, so joining and splitting must go by the string's length
    // and not stop at a terminator. The newline is there because it doesn't separate arguments.
    const wchar_t alphabet[] = {L'a', L' ', L'\t', L'"', L'\\', L'\x00FC', L'/', L'=', L'\n', L'\0'};
    // A fixed seed repeats the same vectors in each run, so a failure can be reproduced.
    std::mt19937 random(20240229);
    // At least one argument is needed: an empty vector joins to an empty text, which splits into
    // the running program and not into nothing.
    std::uniform_int_distribution<int> count(1, 5);
    std::uniform_int_distribution<int> length(0, 8);
    // Both bounds are included, so the upper one is the last index: ten characters give 0 to 9.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(alphabet)) - 1);
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::wstring> arguments(static_cast<std::size_t>(count(random)));
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            const int size = length(random);
            for (int c = 0; c < size; ++c) {
                const wchar_t character = alphabet[pick(random)];
                // Quotes in the program name are dropped by joining, so they would break the
                // equality below. Skipping them may leave this element shorter than the drawn
                // size.
                if (i == 0 && character == L'"') continue;
                arguments[i].push_back(character);
            }
        }
        const std::wstring joined = JoinCommandLine(arguments);
        ASSERT_EQ(SplitCommandLine(joined), arguments) << WideToUtf8(joined);
    }
}

TEST(ProgramCommandLine, JoinsUtf8Arguments) {
    // Writable arrays are used because argv holds pointers to non-const char.
    char program[] = "/opt/My Product/install";
    char option[] = "/silent=1";
    char value[] = "/lang=\xC3\xA4 b";
    char* argv[] = {program, option, value, nullptr};
    // The count of 3 leaves out the closing null pointer. The bytes C3 A4 decode to one character,
    // and the arguments containing a space get quotes while /silent=1 does not.
    EXPECT_EQ(ProgramCommandLine(3, argv), L"\"/opt/My Product/install\" /silent=1 \"/lang=\x00E4 b\"");
}

TEST(ProgramCommandLine, WithoutArgumentsNamesTheRunningProgram) {
    // With a count of 0 the null argv must not be read. The result is split again before
    // comparing, so the check doesn't depend on whether the path needed quotes.
    EXPECT_EQ(SplitCommandLine(ProgramCommandLine(0, nullptr)),
              std::vector<std::wstring>{Utf8ToWide(CurrentExecutablePath().string())});
}

}  // namespace
}  // namespace platform
