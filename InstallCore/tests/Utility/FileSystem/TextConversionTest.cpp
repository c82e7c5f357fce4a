#include "InstallCore/src/Utility/FileSystem/TextConversion.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Utf8Case {
    const char* name;
    std::string utf8;
    std::wstring wide;
};

class Utf8ToWideCases : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToWideCases, DecodesAndReplacesIllFormedParts) {
    EXPECT_EQ(InstallCore::Utf8ToWide(GetParam().utf8), GetParam().wide);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToWideCases,
    ::testing::Values(
        Utf8Case{"Empty", "", L""},
        Utf8Case{"Ascii", "abc", L"abc"},
        Utf8Case{"EmbeddedNul", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        Utf8Case{"TwoThreeFourBytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", L"\u00E9\u20AC\U0001F600"},
        Utf8Case{"StrayContinuation", "a\x80z", L"a\uFFFDz"},
        Utf8Case{"InvalidLeadBytes", "\xC0\xC1\xF5\xFF", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        Utf8Case{"OverlongTwoBytes", "\xC0\x80", L"\uFFFD\uFFFD"},
        Utf8Case{"OverlongThreeBytes", "\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},
        Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
        Utf8Case{"AboveUnicode", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        Utf8Case{"TruncatedBeforeAscii", "\xE2\x82" "A", L"\uFFFDA"},
        Utf8Case{"TruncatedAtTheEnd", "x\xF0\x9F\x98", L"x\uFFFD"},
        Utf8Case{"HighestCodePoint", "\xF4\x8F\xBF\xBF", L"\U0010FFFF"}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

TEST(TextConversionTest, NonAsciiTextRoundTrips) {
    const std::wstring text = L"Gr\u00FC\u00DFe \u65E5\u672C \U0001F600";
    const std::string utf8 = InstallCore::WideToUtf8(text);
    EXPECT_EQ(utf8, "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80");
    EXPECT_EQ(InstallCore::Utf8ToWide(utf8), text);
}

struct WideCase {
    const char* name;
    std::wstring wide;
    std::string utf8;
};

class WideToUtf8Cases : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideToUtf8Cases, EncodesAndReplacesInvalidUnits) {
    EXPECT_EQ(InstallCore::WideToUtf8(GetParam().wide), GetParam().utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WideToUtf8Cases,
    ::testing::Values(
        WideCase{"Empty", L"", ""},
        WideCase{"EmbeddedNul", std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
        WideCase{"SurrogatePairFromUtf16", {wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80"},
        WideCase{"LoneHighSurrogate", {L'a', wchar_t(0xD800), L'b'}, "a\xEF\xBF\xBD" "b"},
        WideCase{"LoneLowSurrogate", {wchar_t(0xDC00)}, "\xEF\xBF\xBD"},
        WideCase{"ReversedPair", {wchar_t(0xDE00), wchar_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        WideCase{"AboveUnicode", {wchar_t(0x110000)}, "\xEF\xBF\xBD"},
        WideCase{"Negative", {wchar_t(-1)}, "\xEF\xBF\xBD"}),
    [](const ::testing::TestParamInfo<WideCase>& info) { return std::string(info.param.name); });

}  // namespace
