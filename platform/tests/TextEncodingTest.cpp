/*
 * Checks the conversions between wide text, UTF-8 and UTF-16, where a wide character holds a whole
 * code point and UTF-16 needs a surrogate pair beyond U+FFFF. A table of texts is taken to each
 * form and back, and separate tests cover input that cannot make the round trip, such as malformed
 * UTF-8. The last test compares the bulk unit copies with a per-character rule worked out in the
 * test itself.
 */
#include "platform/text/TextEncoding.h"
#include "platform/text/Utf16Units.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One text in its three forms. `utf16Units` differs from the wide length only for characters
// beyond 16 bits: U+1F600 is one wide character, four UTF-8 bytes and two units.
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

// A lone surrogate is kept as three bytes instead of being replaced, so that it survives the way
// back. The long texts have 37 and 20 ASCII characters, the second followed by one that is not
// ASCII, and "Delete" straddles the step from one UTF-8 byte to two at 0x80.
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
    // Split so that the b is not read as part of the hex escape.
    EXPECT_EQ(platform::Utf8ToWide("a\xff" "b"), L"a\uFFFDb");
    EXPECT_EQ(platform::Utf8ToWide("\xe6\x97"), L"\uFFFD");            // truncated sequence
    EXPECT_EQ(platform::Utf8ToWide("\xc0\xaf"), L"\uFFFD");            // overlong '/'
}

// Kept out of the round-trip table because the way back gives one character, not two: 0x10000 +
// 0x3D * 0x400 + 0x200 = 0x1F600.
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
    // U+FFFF lies above the surrogates, so a check for units from 0xD800 upwards alone would
    // misjudge this text.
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

namespace utf16_units_test {

// The bulk copies against the plain per-character rule, at lengths around their block sizes, with units across the
// whole 16-bit range (those at and above 0x8000 included), a surrogate or a character beyond 16 bits placed at
// every position in turn.
TEST(Utf16Units, BulkCopiesMatchThePerCharacterRuleAtEveryLengthAndPosition) {
    for (std::size_t count = 0; count <= 40; ++count) {
        // The last round, with `odd` equal to `count`, places nothing and is the one in which the
        // copies must report true.
        for (std::size_t odd = 0; odd <= count; ++odd) {
            SCOPED_TRACE("length " + std::to_string(count) + ", odd one at " + std::to_string(odd));
            std::u16string units(count, u'\0');
            std::wstring text(count, L'\0');
            for (std::size_t i = 0; i < count; ++i) {
                // The remainder stays below 0xD000, and every third unit is raised by 0x2000, so
                // values reach past 0x8000: i = 0 gives 0x9FF0 and i = 1 gives 0x4E27. A sum that
                // lands among the surrogates is moved up by 0x1000, leaving the placed one as the
                // only oddity.
                units[i] = static_cast<char16_t>((i * 40503u + 0x7FF0u) % 0xD000u + (i % 3 == 0 ? 0x2000u : 0u));
                if ((units[i] & 0xF800u) == 0xD800u) units[i] = static_cast<char16_t>(units[i] + 0x1000u);
                text[i] = static_cast<wchar_t>(units[i]);
            }
            const bool placed = odd < count;
            if (placed) {
                units[odd] = u'\xDBFF';
                text[odd] = static_cast<wchar_t>(0x1F600);
            }

            std::wstring widened(count, L'\0');
            // False reports a surrogate, yet all units must still have been copied, the surrogate
            // unchanged.
            EXPECT_EQ(platform::WidenUnits(units.data(), count, widened.data()), !placed);
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(static_cast<std::uint32_t>(widened[i]), units[i]) << i;

            std::vector<std::uint8_t> bytes(2 * count);
            EXPECT_EQ(platform::WideToLe16(text.data(), count, bytes.data()), !placed);
            for (std::size_t i = 0; i < count; ++i) {
                // A character beyond 16 bits is cut to its low half, so 0x1F600 is expected as the
                // bytes 0x00 0xF6, although the call returns false.
                const auto unit = static_cast<std::uint16_t>(static_cast<std::uint32_t>(text[i]) & 0xFFFF);
                EXPECT_EQ(bytes[2 * i], unit & 0xFF) << i;
                EXPECT_EQ(bytes[2 * i + 1], unit >> 8) << i;
            }
            EXPECT_EQ(platform::FitsSixteenBits(text.data(), count), !placed);
        }
    }
}

}  // namespace utf16_units_test
