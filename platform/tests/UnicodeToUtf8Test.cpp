/*
 * Checks RtlUnicodeToUTF8N against known UTF-8 results, once writing into a buffer and once only
 * measuring. Separate tests cover a buffer that is too small and invalid parameters. Source
 * lengths are given in bytes, and the cases that put a value above 0xFFFF into one character need
 * a four-byte wchar_t.
 */
#include "platform/core/UnicodeToUtf8.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace unicode_to_utf8_test {
namespace {

struct ConversionCase {
    const char* label;
    std::wstring text;
    std::string utf8;
    NTSTATUS status;
};

class UnicodeToUtf8 : public ::testing::TestWithParam<ConversionCase> {};

// The length leaves out the terminator: with a four-byte wchar_t, "abc" gives 12.
std::uint32_t Bytes(const std::wstring& text) { return static_cast<std::uint32_t>(text.size() * sizeof(wchar_t)); }

TEST_P(UnicodeToUtf8, ConvertsAndMeasures) {
    const ConversionCase& c = GetParam();
    char out[64];
    // Starts at a nonzero value so that the empty case proves that 0 is really stored.
    std::uint32_t written = 12345;
    EXPECT_EQ(RtlUnicodeToUTF8N(out, sizeof(out), &written, c.text.data(), Bytes(c.text)), c.status);
    // Built from the reported length, not up to a terminator, so an embedded NUL is compared too.
    EXPECT_EQ(std::string(out, written), c.utf8);
    std::uint32_t measured = 0;
    // A null buffer of size 0 asks for the length alone, and the status must still report unmapped
    // characters.
    EXPECT_EQ(RtlUnicodeToUTF8N(nullptr, 0, &measured, c.text.data(), Bytes(c.text)), c.status);
    EXPECT_EQ(measured, c.utf8.size());
}

// Halves of a pair are joined: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An
// unpaired half or a value above 0x10FFFF becomes U+FFFD, the bytes EF BF BD, and changes the
// status without ending the conversion.
INSTANTIATE_TEST_SUITE_P(
    Texts, UnicodeToUtf8,
    ::testing::Values(
        ConversionCase{"empty", L"", "", STATUS_SUCCESS}, ConversionCase{"ascii", L"abc", "abc", STATUS_SUCCESS},
        ConversionCase{"two_three_four_bytes", L"\u00E4\u65E5\U0001F600", "\xC3\xA4\xE6\x97\xA5\xF0\x9F\x98\x80",
                       STATUS_SUCCESS},
        ConversionCase{"surrogate_pair_in_two_characters", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)},
                       "\xF0\x9F\x98\x80", STATUS_SUCCESS},
        ConversionCase{"lone_high_surrogate", std::wstring{L'a', wchar_t(0xD800), L'b'},
                       "a\xEF\xBF\xBD"
                       "b",
                       STATUS_SOME_NOT_MAPPED},
        ConversionCase{"lone_low_surrogate", std::wstring{wchar_t(0xDC00)}, "\xEF\xBF\xBD", STATUS_SOME_NOT_MAPPED},
        ConversionCase{"beyond_unicode", std::wstring{wchar_t(0x110000)}, "\xEF\xBF\xBD", STATUS_SOME_NOT_MAPPED},
        ConversionCase{"embedded_nul", std::wstring(L"a\0b", 3), std::string("a\0b", 3), STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) { return std::string(info.param.label); });

TEST(UnicodeToUtf8Buffer, TooSmallWritesOnlyWholeCharacters) {
    const std::wstring text = L"ab\u00E4c";  // 1 + 1 + 2 + 1 bytes
    // After "ab" one byte is free, one too few for the next character, and the later "c" must not
    // slip into it.
    char out[3];
    std::uint32_t written = 0;
    EXPECT_EQ(RtlUnicodeToUTF8N(out, sizeof(out), &written, text.data(), Bytes(text)), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::string(out, written), "ab") << "the two-byte character does not fit in the third byte";
    // The text meets both conditions: "a" and the three-byte replacement already need four bytes
    // of the three.
    const std::wstring broken{L'a', wchar_t(0xD800), L'b', L'c', L'd'};
    EXPECT_EQ(RtlUnicodeToUTF8N(out, sizeof(out), &written, broken.data(), Bytes(broken)), STATUS_BUFFER_TOO_SMALL)
        << "too small takes precedence over unmapped characters";
}

TEST(UnicodeToUtf8Buffer, InvalidParameters) {
    char out[4];
    EXPECT_EQ(RtlUnicodeToUTF8N(out, sizeof(out), nullptr, L"a", sizeof(wchar_t)), STATUS_INVALID_PARAMETER);
    std::uint32_t written = 0;
    // A null source is refused only together with a length; with length 0 it counts as empty text.
    EXPECT_EQ(RtlUnicodeToUTF8N(out, sizeof(out), &written, nullptr, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlUnicodeToUTF8N(out, sizeof(out), &written, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(written, 0u);
}

}  // namespace
}  // namespace unicode_to_utf8_test
}  // namespace platform
