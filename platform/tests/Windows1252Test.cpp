/*
 * Tests strict conversion to Windows-1252, where a text converts whole or yields no value, and the
 * way back. The table takes single characters in both directions; the last test takes whole UTF-8
 * strings, whose characters follow the same table.
 */
#include "platform/text/Windows1252.h"

#include <gtest/gtest.h>

#include <string>

namespace windows1252_test {
namespace {

struct CharacterCase {
    const char* name;
    char32_t character;
    int byte;  // -1: no byte
};
class Windows1252Characters : public ::testing::TestWithParam<CharacterCase> {};

TEST_P(Windows1252Characters, EachCharacterHasItsOwnByteOrNone) {
    // Each case is one wchar_t, which is 32 bits wide on Linux, so 0x1F600 fits without a
    // surrogate pair.
    const std::wstring text(1, static_cast<wchar_t>(GetParam().character));
    const auto bytes = platform::WideToWindows1252Strict(text);
    if (GetParam().byte < 0) {
        EXPECT_FALSE(bytes.has_value());
        return;
    }
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->size(), 1u);
    // Where char is signed, 0x80 would compare as -128 without the cast.
    EXPECT_EQ(static_cast<unsigned char>((*bytes)[0]), GetParam().byte);
    // The byte must lead back to the same character, so no lookalike was substituted on the way
    // out.
    EXPECT_EQ(platform::Windows1252ToWide(*bytes), text);
}
// The closing lambda names each test after its case, so case names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Windows1252Characters,
    ::testing::Values(CharacterCase{"Nul", 0x0000, 0x00}, CharacterCase{"Ascii", U'A', 0x41},
                      CharacterCase{"Delete", 0x007F, 0x7F}, CharacterCase{"Euro", 0x20AC, 0x80},
                      CharacterCase{"LowQuote", 0x201A, 0x82}, CharacterCase{"Ellipsis", 0x2026, 0x85},
                      CharacterCase{"ZCaron", 0x017D, 0x8E}, CharacterCase{"TradeMark", 0x2122, 0x99},
                      CharacterCase{"YDiaeresis", 0x0178, 0x9F}, CharacterCase{"NoBreakSpace", 0x00A0, 0xA0},
                      CharacterCase{"EAcute", 0x00E9, 0xE9}, CharacterCase{"YDiaeresisSmall", 0x00FF, 0xFF},
                      // the five unassigned bytes stand for their C1 controls
                      CharacterCase{"C1_81", 0x0081, 0x81}, CharacterCase{"C1_8D", 0x008D, 0x8D},
                      CharacterCase{"C1_8F", 0x008F, 0x8F}, CharacterCase{"C1_90", 0x0090, 0x90},
                      CharacterCase{"C1_9D", 0x009D, 0x9D},
                      // other C1 controls have no byte: 0x80 is the euro sign
                      CharacterCase{"C1_80", 0x0080, -1}, CharacterCase{"C1_9F", 0x009F, -1},
                      CharacterCase{"ByteOrderMark", 0xFEFF, -1}, CharacterCase{"Replacement", 0xFFFD, -1},
                      CharacterCase{"Greek", 0x03B1, -1}, CharacterCase{"Cjk", 0x4E2D, -1},
                      CharacterCase{"OutsideBmp", 0x1F600, -1}, CharacterCase{"ALatinAWithOgonek", 0x0105, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Windows1252Text, Utf8InputIsConvertedWholeOrNotAtAll) {
    // Nine bytes become six: C3 A9 is U+00E9 and turns into E9, and E2 82 AC is the euro sign and
    // turns into 80.
    const auto bytes = platform::Utf8ToWindows1252Strict("caf\xC3\xA9 \xE2\x82\xAC");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, std::string("caf\xE9 \x80"));
    // A leading byte order mark is not stripped, and U+FEFF has no byte. The literal is split
    // because a, b and c are hex digits and would extend the \xBF escape.
    EXPECT_FALSE(platform::Utf8ToWindows1252Strict("\xEF\xBB\xBF" "abc").has_value());
    EXPECT_FALSE(platform::Utf8ToWindows1252Strict("ab\xFF").has_value());  // not UTF-8
    // Valid UTF-8 for U+03B1, which has no byte; the convertible x before it is not returned
    // alone.
    EXPECT_FALSE(platform::Utf8ToWindows1252Strict("x\xCE\xB1").has_value());
    // Empty input is a success with an empty result, not a missing value.
    EXPECT_EQ(platform::Utf8ToWindows1252Strict(""), std::string());
}

}  // namespace
}  // namespace windows1252_test
