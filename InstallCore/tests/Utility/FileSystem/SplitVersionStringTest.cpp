#include "platform/text/AsciiText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SplitCase {
    const char* name;
    std::wstring text;
    std::vector<std::wstring> pieces;
};

class SplitVersionStringCases : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitVersionStringCases, SplitsAtEveryDot) {
    EXPECT_EQ(platform::SplitText(GetParam().text, L'.', false), GetParam().pieces);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitVersionStringCases,
    ::testing::Values(SplitCase{"Empty", L"", {}},
                      SplitCase{"NoDot", L"10", {L"10"}},
                      SplitCase{"Version", L"10.0.17134", {L"10", L"0", L"17134"}},
                      SplitCase{"TrailingDot", L"1.2.", {L"1", L"2", L""}},
                      SplitCase{"TwoDotsInARow", L"1..2", {L"1", L"", L"2"}},
                      SplitCase{"OnlyADot", L".", {L"", L""}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(LowerCaseTest, OnlyAsciiLettersChange) {
    std::string narrow = "AbZ.\xC3\x84@[";
    platform::FoldAsciiInPlace(narrow);
    EXPECT_EQ(narrow, "abz.\xC3\x84@[");
    std::wstring wide = L"AbZ.\u00C4\u0130@[";
    platform::FoldAsciiInPlace(wide);
    EXPECT_EQ(wide, L"abz.\u00C4\u0130@[");
}

}  // namespace
