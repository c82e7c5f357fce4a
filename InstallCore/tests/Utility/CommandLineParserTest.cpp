#include "InstallCore/src/Utility/CommandLineParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using InstallCore::CommandLineOption;
using InstallCore::CommandLineParser;

constexpr CommandLineOption kTable[] = {
    {L"silent", nullptr},
    {L"culture", L""},
    {L"affid", nullptr},
    {L"a", nullptr},
};

struct GrammarCase {
    const char* name;
    std::vector<std::wstring> arguments;
    const wchar_t* option;
    bool present;
    std::wstring value;
};

class CommandLineGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(CommandLineGrammar, RecognisesOptionsAndValues) {
    CommandLineParser parser(kTable);
    EXPECT_TRUE(parser.Parse(GetParam().arguments));
    EXPECT_EQ(parser.HasOption(GetParam().option), GetParam().present);
    EXPECT_EQ(parser.GetValue(GetParam().option), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineGrammar,
    ::testing::Values(
        GrammarCase{"SlashPrefix", {L"install", L"/silent"}, L"silent", true, L""},
        GrammarCase{"DashPrefix", {L"install", L"-silent"}, L"silent", true, L""},
        GrammarCase{"NamesAreCaseSensitive", {L"install", L"/Silent"}, L"silent", false, L""},
        GrammarCase{"NoPrefix", {L"install", L"silent"}, L"silent", false, L""},
        GrammarCase{"TwoDashesNameADashedOption", {L"install", L"--silent=1"}, L"silent", false, L""},
        GrammarCase{"Value", {L"install", L"-culture=en-us"}, L"culture", true, L"en-us"},
        GrammarCase{"EqualsInsideTheValue", {L"install", L"/affid=a=b"}, L"affid", true, L"a=b"},
        GrammarCase{"EmptyValue", {L"install", L"/culture="}, L"culture", true, L""},
        GrammarCase{"FirstValueCounts", {L"install", L"/a=1", L"/a=2"}, L"a", true, L"1"},
        GrammarCase{"ValueWithASpace", {L"install", L"/culture=en us"}, L"culture", true, L"en us"},
        GrammarCase{"NameIsNotTrimmed", {L"install", L"/silent =1"}, L"silent", false, L""},
        GrammarCase{"PrefixOfANameIsNoMatch", {L"install", L"/sil"}, L"silent", false, L""},
        GrammarCase{"LongerNameIsNoMatch", {L"install", L"/silently"}, L"silent", false, L""},
        GrammarCase{"FirstArgumentIsParsedToo", {L"/affid=7"}, L"affid", true, L"7"},
        GrammarCase{"UnknownNamesAreSkipped", {L"install", L"/unknown=1", L"/a=x"}, L"a", true, L"x"},
        GrammarCase{"EmptyArgumentsAreSkipped", {L"", L"/a=y"}, L"a", true, L"y"},
        GrammarCase{"NotInTheTable", {L"install", L"/other=1"}, L"other", false, L""}),
    [](const ::testing::TestParamInfo<GrammarCase>& info) { return std::string(info.param.name); });

TEST(CommandLineParserTest, EmptyNamesAreIgnored) {
    constexpr CommandLineOption withEmpty[] = {{L"", nullptr}, {L"a", nullptr}};
    CommandLineParser parser(withEmpty);
    parser.Parse({L"/", L"-=", L"/=x"});
    EXPECT_FALSE(parser.HasOption(L"a"));
    CommandLineParser plain(kTable);
    plain.Parse({L"/", L"-=", L"/=x"});
    EXPECT_FALSE(plain.HasOption(L""));
}

TEST(CommandLineParserTest, ArgumentVectorFormSkipsNullEntries) {
    CommandLineParser parser{{L"silent", nullptr}, {L"culture", nullptr}};
    const wchar_t* arguments[] = {L"install", nullptr, L"/silent=2", L"-culture=de"};
    EXPECT_TRUE(parser.Parse(4, arguments));
    EXPECT_EQ(parser.GetValue(L"silent"), L"2");
    EXPECT_EQ(parser.GetValue(L"culture"), L"de");
    EXPECT_TRUE(parser.Parse(3, nullptr));
    EXPECT_FALSE(parser.HasOption(nullptr));
    EXPECT_EQ(parser.GetValue(nullptr), L"");
}

TEST(CommandLineParserTest, RepeatedParsesAppend) {
    CommandLineParser parser(kTable);
    parser.Parse({L"/a=first"});
    parser.Parse({L"/a=second", L"/silent"});
    EXPECT_EQ(parser.GetValue(L"a"), L"first");
    EXPECT_TRUE(parser.HasOption(L"silent"));
}

}  // namespace
