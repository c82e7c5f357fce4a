#include "platform/TextEncoding.h"

#include <gtest/gtest.h>

namespace {

struct RoundTripCase {
    const char* name;
    std::wstring wide;
    std::string utf8;
    std::size_t utf16Units;
};

class TextRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(TextRoundTrip, ConvertsBothWays) {
    const RoundTripCase& c = GetParam();
    EXPECT_EQ(platform::WideToUtf8(c.wide), c.utf8);
    EXPECT_EQ(platform::Utf8ToWide(c.utf8), c.wide);
    EXPECT_EQ(platform::Utf16Length(c.wide), c.utf16Units);
    const auto bytes = platform::WideToUtf16LeBytes(c.wide);
    EXPECT_EQ(bytes.size(), c.utf16Units * 2);
    EXPECT_EQ(platform::Utf16LeBytesToWide(bytes.data(), bytes.size()), c.wide);
}

INSTANTIATE_TEST_SUITE_P(Cases, TextRoundTrip, ::testing::Values(
    RoundTripCase{"Empty", L"", "", 0},
    RoundTripCase{"Ascii", L"abc", "abc", 3},
    RoundTripCase{"Latin", L"\u00c4rger", "\xc3\x84rger", 5},
    RoundTripCase{"Cjk", L"\u65e5\u672c", "\xe6\x97\xa5\xe6\x9c\xac", 2},
    RoundTripCase{"Astral", L"\U0001F600", "\xf0\x9f\x98\x80", 2},
    RoundTripCase{"LoneSurrogate", std::wstring(1, static_cast<wchar_t>(0xD800)), "\xed\xa0\x80", 1},
    RoundTripCase{"LongAscii", std::wstring(37, L'q'), std::string(37, 'q'), 37},
    RoundTripCase{"LongAsciiThenCjk", L"0123456789abcdefghij\u65e5", "0123456789abcdefghij\xe6\x97\xa5", 21},
    RoundTripCase{"Delete", L"\x7f\x80", "\x7f\xc2\x80", 2}),
    [](const auto& info) { return info.param.name; });

TEST(TextEncoding, Utf16LeOfAbcIsSixBytes) {
    const auto bytes = platform::WideToUtf16LeBytes(L"abc");
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'a', 0, 'b', 0, 'c', 0}));
}

TEST(TextEncoding, MalformedUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(platform::Utf8ToWide("a\xff" "b"), L"a\uFFFDb");
    EXPECT_EQ(platform::Utf8ToWide("\xe6\x97"), L"\uFFFD");            // truncated sequence
    EXPECT_EQ(platform::Utf8ToWide("\xc0\xaf"), L"\uFFFD");            // overlong '/'
}

TEST(TextEncoding, SurrogatePairInWideTextIsJoinedForUtf8) {
    const std::wstring pair{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    EXPECT_EQ(platform::WideToUtf8(pair), "\xf0\x9f\x98\x80");
}

TEST(TextEncoding, OddTrailingByteIsDropped) {
    const std::uint8_t bytes[] = {'a', 0, 'b'};
    EXPECT_EQ(platform::Utf16LeBytesToWide(bytes, sizeof bytes), L"a");
}

}  // namespace

namespace {

// Texts without surrogates take a plain widening copy; any surrogate sends the whole text through the pair joiner.
TEST(TextEncoding, Utf16ToWideJoinsPairsOnlyWhereTheyStand) {
    const std::u16string plain(3000, u'\uFFFF');
    const struct {
        std::u16string utf16;
        std::wstring wide;
    } cases[] = {
        {u"", L""},
        {u"abc\u00C4\uFFFF", L"abc\u00C4\uFFFF"},
        {plain, std::wstring(3000, L'\uFFFF')},
        {plain + u"\U0001F600", std::wstring(3000, L'\uFFFF') + L"\U0001F600"},
        {std::u16string{u'a', static_cast<char16_t>(0xD83D)}, std::wstring{L'a', static_cast<wchar_t>(0xD83D)}},
        {std::u16string{static_cast<char16_t>(0xDE00), u'b'}, std::wstring{static_cast<wchar_t>(0xDE00), L'b'}},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::Utf16ToWide(c.utf16), c.wide) << c.utf16.size();
}

}  // namespace
