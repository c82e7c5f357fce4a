/*
 * Runs tables of cases through the ASCII text helpers: case folding, comparison without case,
 * splitting and strict number parsing. Most tables hold one form of the text, and the loop derives
 * the other from it, so the narrow and wide overloads are held to the same expected results.
 * Characters beyond ASCII are where the forms differ, and they get separate checks.
 */
#include "platform/text/AsciiText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct FoldCase {
    std::wstring text;
    std::wstring folded;
};

// Folding must be limited to A-Z. Full Unicode folding would turn U+212A, the Kelvin sign, into k,
// and setting bit 0x20 without a range check would turn @ into ` and [ into {.
TEST(AsciiText, FoldsOnlyAsciiLetters) {
    const std::vector<FoldCase> cases = {
        {L"", L""},
        {L"ABC xyz 09", L"abc xyz 09"},
        {L"@[`{", L"@[`{"},                  // the neighbours of A-Z and a-z stay
        {L"\u00C4\u0130\u212A", L"\u00C4\u0130\u212A"},  // non-ASCII letters never fold
        {L"TRUE", L"true"},
    };
    for (const FoldCase& c : cases) {
        EXPECT_EQ(platform::FoldedAscii(c.text), c.folded);
        std::wstring inPlace = c.text;
        platform::FoldAsciiInPlace(inPlace);
        EXPECT_EQ(inPlace, c.folded);
    }
    // The bytes C3 84 are one UTF-8 letter; both lie above 0x7F and must pass through untouched.
    EXPECT_EQ(platform::FoldedAscii(std::string_view("HTTPS://X\xC3\x84")), "https://x\xC3\x84");
}

struct EqualCase {
    std::wstring a;
    std::wstring b;
    bool equal;
};

TEST(AsciiText, EqualIgnoringCaseComparesFoldedAsciiOnly) {
    const std::vector<EqualCase> cases = {
        {L"", L"", true},
        {L"<Local>", L"<local>", true},
        {L"abc", L"abcd", false},
        {L"\u00C4", L"\u00E4", false},  // non-ASCII case is not ignored
        {L"@", L"`", false},
        {L"Http", L"hTTP", true},
    };
    for (const EqualCase& c : cases) {
        EXPECT_EQ(platform::EqualsIgnoringAsciiCase(c.a, c.b), c.equal) << std::string(c.a.begin(), c.a.end());
        // Narrowing keeps just one byte of each character, which is the same text only for ASCII.
        // The check below therefore skips the narrow comparison for other cases.
        const std::string a(c.a.begin(), c.a.end());
        const std::string b(c.b.begin(), c.b.end());
        const auto ascii = [](const std::wstring& t) {
            return std::all_of(t.begin(), t.end(), [](wchar_t ch) { return ch < 0x80; });
        };
        if (ascii(c.a) && ascii(c.b)) {
            EXPECT_EQ(platform::EqualsIgnoringAsciiCase(a, b), c.equal) << a;
        }
    }
}

struct SplitCase {
    std::wstring text;
    bool skipEmpty;
    std::vector<std::wstring> pieces;
};

// With empty pieces kept, n separators give n + 1 pieces, so "a,b," gives three, the last one
// empty. Empty text is the exception: it gives no pieces rather than one empty piece.
TEST(AsciiText, SplitKeepsOrSkipsEmptyPieces) {
    const std::vector<SplitCase> cases = {
        {L"", false, {}},
        {L"", true, {}},
        {L"a", false, {L"a"}},
        {L"a,,b", false, {L"a", L"", L"b"}},
        {L"a,,b", true, {L"a", L"b"}},
        {L",", false, {L"", L""}},
        {L",", true, {}},
        {L"a,b,", false, {L"a", L"b", L""}},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(platform::SplitText(c.text, L',', c.skipEmpty), c.pieces);
        // Lossless here, because the split cases hold ASCII only.
        const std::string narrow(c.text.begin(), c.text.end());
        std::vector<std::string> narrowPieces;
        for (const std::wstring& piece : c.pieces) narrowPieces.emplace_back(piece.begin(), piece.end());
        EXPECT_EQ(platform::SplitText(narrow, ',', c.skipEmpty), narrowPieces);
    }
}

struct NumberCase {
    std::string text;
    int base;
    platform::NumberSign sign;
    bool accepted;
    // Looked at only for accepted cases; a refused case expects the output to stay as it was.
    std::int64_t value;
};

// The limits are those of the int32 output: 2147483647 fits and 2147483648 does not, while
// -2147483648 fits once a sign is allowed. Allowing a sign admits the minus only, so +5 stays
// refused, and base 16 takes bare digits without the 0x prefix.
TEST(AsciiText, StrictNumberTakesTheWholeTextOnly) {
    using platform::NumberSign;
    const std::vector<NumberCase> cases = {
        {"0", 10, NumberSign::Refused, true, 0},
        {"2147483647", 10, NumberSign::Refused, true, 2147483647},
        {"2147483648", 10, NumberSign::Refused, false, 0},  // overflow of int32
        {"-5", 10, NumberSign::Refused, false, 0},
        {"-5", 10, NumberSign::Allowed, true, -5},
        {"-2147483648", 10, NumberSign::Allowed, true, -2147483648LL},
        {"-2147483649", 10, NumberSign::Allowed, false, 0},
        {"+5", 10, NumberSign::Allowed, false, 0},
        {" 5", 10, NumberSign::Refused, false, 0},
        {"5 ", 10, NumberSign::Refused, false, 0},
        {"", 10, NumberSign::Refused, false, 0},
        {"12a", 10, NumberSign::Refused, false, 0},
        {"7fffffff", 16, NumberSign::Refused, true, 0x7fffffff},
        {"0x10", 16, NumberSign::Refused, false, 0},
    };
    for (const NumberCase& c : cases) {
        // No case has the value 99, so a write to the output during a refusal would show.
        std::int32_t narrowValue = 99;
        EXPECT_EQ(platform::ParseAsciiNumber(c.text, narrowValue, c.base, c.sign), c.accepted) << c.text;
        EXPECT_EQ(narrowValue, c.accepted ? c.value : 99) << c.text;  // untouched on refusal
        const std::wstring wide(c.text.begin(), c.text.end());
        std::int32_t wideValue = 99;
        EXPECT_EQ(platform::ParseAsciiNumber(wide, wideValue, c.base, c.sign), c.accepted) << c.text;
        // Also covers refusals: both outputs must then still be 99.
        EXPECT_EQ(wideValue, narrowValue) << c.text;
    }
}

// For an unsigned output the type decides, not the sign option: -1 is refused even with signs
// allowed. 4294967295 is the largest uint32, so one more overflows.
TEST(AsciiText, StrictNumberRefusesOverflowAndSignOfUnsignedTypes) {
    std::uint32_t value = 7;
    EXPECT_TRUE(platform::ParseAsciiNumber(std::string_view("4294967295"), value));
    EXPECT_EQ(value, 4294967295u);
    EXPECT_FALSE(platform::ParseAsciiNumber(std::string_view("4294967296"), value));
    EXPECT_FALSE(platform::ParseAsciiNumber(std::string_view("-1"), value, 10, platform::NumberSign::Allowed));
    // Still the value of the one accepted call; the two refusals after it wrote nothing.
    EXPECT_EQ(value, 4294967295u);
}

TEST(AsciiText, WideNumberRefusesCharactersBeyondAscii) {
    std::uint32_t value = 0;
    // U+0131 and U+0661 (an Arabic-Indic one) must not turn into digits by losing their high bits.
    EXPECT_FALSE(platform::ParseAsciiNumber(std::wstring_view(L"1\u0131"), value));
    EXPECT_FALSE(platform::ParseAsciiNumber(std::wstring_view(L"\u0661"), value));
    // The low 16 bits of U+10031 are 0x0031, the digit 1, so cutting a 32-bit wchar_t to either 16
    // or 8 bits would wrongly accept it.
    EXPECT_FALSE(platform::ParseAsciiNumber(std::wstring_view(L"\U00010031"), value));
    // Plain digits in wide text still parse, so the refusals above come from the characters and
    // not from the wide form.
    EXPECT_TRUE(platform::ParseAsciiNumber(std::wstring_view(L"31"), value));
    EXPECT_EQ(value, 31u);
}

}  // namespace
