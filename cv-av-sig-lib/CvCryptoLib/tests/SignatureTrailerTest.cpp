/*
 * Tests the three trailer functions with tables of texts: the split by layout, the strict check of
 * the signature line and the reading of digit pairs. The strict check gets its trailer from the
 * split, so its texts must all be long enough to split, including those it has to refuse.
 */
#include "cv-av-sig-lib/CvCryptoLib/SignatureTrailer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

namespace signature_trailer_test {
namespace {

using CvCryptoLib::IsExactSignatureLine;
using CvCryptoLib::ReadSignatureDigits;
using CvCryptoLib::SplitSignatureTrailer;

const std::uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

struct LayoutCase {
    const char* name;
    std::string text;
    bool fits;
    // This and the two lengths below are not compared when the text does not fit, so such cases
    // carry zeros.
    std::size_t signedLength;
    std::size_t opener;
    std::size_t closer;
};
class TrailerLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TrailerLayouts, SplitsByTheLastBytes) {
    const LayoutCase& c = GetParam();
    const auto trailer = SplitSignatureTrailer(Bytes(c.text), c.text.size());
    // Must stop the test on a mismatch, as the lines below read the trailer's value.
    ASSERT_EQ(trailer.has_value(), c.fits);
    if (!c.fits) return;
    EXPECT_EQ(trailer->signedLength, c.signedLength);
    EXPECT_EQ(trailer->openerLength, c.opener);
    EXPECT_EQ(trailer->closerLength, c.closer);
    EXPECT_EQ(trailer->digitsOffset, c.signedLength + c.opener);
    // The parts must fill the text without a gap: for "abc" and a line comment 7 + 128 + 2 = 137.
    EXPECT_EQ(trailer->digitsOffset + 128 + c.closer, c.text.size());
}

const std::string kDigits(128, 'A');
// CommentOneByteShort has 5 + 128 + 3 = 136 bytes, enough for the 134 of the short layout. It
// still fails, because the ending "-->" selects the layout that needs 137.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TrailerLayouts,
    ::testing::Values(LayoutCase{"LineComment", "abc\r\n//" + kDigits + "++", true, 3, 4, 2},
                      LayoutCase{"XmlComment", "abc\r\n<!--" + kDigits + "-->", true, 3, 6, 3},
                      // The opener's and the normal closer's bytes are never looked at.
                      LayoutCase{"AnyOpenerAndCloser", "abcWXYZ" + kDigits + "!!", true, 3, 4, 2},
                      LayoutCase{"ExactlyTheTrailer", "\r\n//" + kDigits + "++", true, 0, 4, 2},
                      LayoutCase{"OneByteShort", "\r\n/" + kDigits + "++", false, 0, 0, 0},
                      LayoutCase{"CommentOneByteShort", "\r\n<!-" + kDigits + "-->", false, 0, 0, 0},
                      LayoutCase{"Empty", "", false, 0, 0, 0}, LayoutCase{"TwoBytes", "++", false, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A length of 200 would be enough for either layout, so the null pointer alone causes the refusal.
TEST(TrailerLayouts, NullTextHasNoTrailer) { EXPECT_FALSE(SplitSignatureTrailer(nullptr, 200).has_value()); }

struct LineCase {
    const char* name;
    std::string text;
    bool exact;
};
class SignatureLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(SignatureLines, OnlyTheSignersOwnFormIsExact) {
    const LineCase& c = GetParam();
    const auto trailer = SplitSignatureTrailer(Bytes(c.text), c.text.size());
    ASSERT_TRUE(trailer.has_value());
    EXPECT_EQ(IsExactSignatureLine(Bytes(c.text), *trailer), c.exact);
}

// 64 + 32 + 32 = 128 characters that cover lowercase, uppercase and decimal digits.
const std::string kMixedDigits = std::string(64, 'a') + std::string(32, 'F') + std::string(32, '7');
// The refused texts keep the lengths of a real trailer, so only their bytes can give them away. In
// RewrittenIntoACall the opener still has 4 bytes and the closer 2; in ALineBreakAmongTheDigits 64
// + 1 + 63 characters make up the 128.
INSTANTIATE_TEST_SUITE_P(
    Lines, SignatureLines,
    ::testing::Values(LineCase{"LineComment", "var a;\r\n//" + kDigits + "++", true},
                      LineCase{"LineCommentDigitsOfEitherCase", "var a;\r\n//" + kMixedDigits + "++", true},
                      LineCase{"XmlComment", "<a/>\r\n<!--" + kMixedDigits + "-->", true},
                      LineCase{"RewrittenIntoACall", "var a;\nL(\"" + kDigits + "\")", false},
                      LineCase{"NoCarriageReturn", "var a;\n///" + kDigits + "++", false},
                      LineCase{"OtherCloser", "var a;\r\n//" + kDigits + "+;", false},
                      LineCase{"BlockCommentOpener", "var a;\r\n/*" + kDigits + "++", false},
                      LineCase{"XmlCommentOtherOpener", "<a/>\r\n<!- " + kDigits + "-->", false},
                      LineCase{"XmlCommentNoLineBreak", "<a/>  <!--" + kDigits + "-->", false},
                      LineCase{"ANonDigitAmongTheDigits", "var a;\r\n//" + kDigits.substr(1) + "g++", false},
                      LineCase{"ALineBreakAmongTheDigits", "var a;\r\n//" + kDigits.substr(0, 64) + "\n" +
                                                               kDigits.substr(65) + "++",
                               false},
                      LineCase{"ExactlyTheTrailer", "\r\n//" + kDigits + "++", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignatureLines, NullTextIsNotExact) {
    // The trailer comes from a valid text, so null is the only thing wrong in the call.
    const std::string text = "\r\n//" + kDigits + "++";
    EXPECT_FALSE(IsExactSignatureLine(nullptr, *SplitSignatureTrailer(Bytes(text), text.size())));
}

struct DigitCase {
    const char* pair;
    std::uint8_t value;
};
class SignatureDigits : public ::testing::TestWithParam<DigitCase> {};

TEST_P(SignatureDigits, EachPairOnItsOwnUpToItsFirstNonDigit) {
    std::string text;
    for (int i = 0; i < 64; ++i) text += GetParam().pair;
    std::uint8_t output[64];
    // 0xEE is not an expected value in the table, so a byte that was never written fails the
    // comparison.
    std::fill(std::begin(output), std::end(output), 0xEE);
    ReadSignatureDigits(text.data(), 64, output);
    for (std::uint8_t byte : output) EXPECT_EQ(byte, GetParam().value) << GetParam().pair;
}
// Blanks and signs are not skipped as strtol would do: " f" gives 0 and not 15, "+7" gives 0 and
// not 7. In "0x" the zero counts as the high digit and the x ends the number.
INSTANTIATE_TEST_SUITE_P(Pairs, SignatureDigits,
                         ::testing::Values(DigitCase{"00", 0x00}, DigitCase{"ff", 0xff}, DigitCase{"FF", 0xff},
                                           DigitCase{"a5", 0xa5}, DigitCase{"A5", 0xa5}, DigitCase{"9f", 0x9f},
                                           DigitCase{"1g", 0x01}, DigitCase{"g1", 0x00}, DigitCase{" f", 0x00},
                                           DigitCase{"+7", 0x00}, DigitCase{"-1", 0x00}, DigitCase{"zz", 0x00},
                                           DigitCase{"0x", 0x00}));

}  // namespace
}  // namespace signature_trailer_test
