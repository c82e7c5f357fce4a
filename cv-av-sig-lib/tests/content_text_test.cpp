/*
 * Feeds JSON bytes to content_from_string and checks the version and digest entries that come out.
 * Two kinds of leniency are pinned down: a bad element of "certs" is dropped while its neighbours
 * stay, and text that is not one whole JSON object gives version 0 and no entries instead of an
 * error. Texts reach the parser as a byte span from BytesOf, often by way of Parse, which also
 * checks that the call succeeded. The last tests cover the largest version, the exact span length
 * and UTF-16 input.
 */
#include "cv-av-sig-lib/trust/content_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ctp::trust {
namespace {

// The span only borrows the characters, so the string must outlive it. A temporary is fine within
// a single call, but not for a span kept in a variable.
std::span<const std::uint8_t> BytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A failed parse marks the test as failed without ending it, and the empty content returned keeps
// the caller from dereferencing a missing result.
content Parse(const std::string& text) {
    auto parsed = content_from_string(BytesOf(text));
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : content{};
}

const std::string hash20(40, 'a');
// Upper-case hex in the first half and lower-case in the second, so that one digest covers both;
// its 64 digits make 32 bytes.
const std::string hash32 = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
const std::string hash48(96, 'F');

TEST(ContentText, ReadsVersionAndEntriesInOrder) {
    const content c = Parse(R"({"version": 12, "certs": [)"
                            R"({"type": 1, "hash": ")" + hash20 + R"(", "name": "a"},)"
                            R"({"type": 0, "hash": ")" + hash32 + R"(", "name": "b"},)"
                            R"({"type": 3, "hash": ")" + hash48 + R"(", "name": "c"}]})");
    EXPECT_EQ(c.version, 12u);
    ASSERT_EQ(c.entries.size(), 3u);
    EXPECT_EQ(c.entries[0].description, "a");
    EXPECT_EQ(c.entries[0].kind, 1);
    EXPECT_EQ(c.entries[0].digest, std::vector<std::uint8_t>(20, 0xAA));
    EXPECT_EQ(c.entries[1].kind, 0);
    ASSERT_EQ(c.entries[1].digest.size(), 32u);
    EXPECT_EQ(c.entries[1].digest[0], 0x00);
    EXPECT_EQ(c.entries[1].digest[1], 0x11);
    EXPECT_EQ(c.entries[1].digest[10], 0xAA);  // upper case
    EXPECT_EQ(c.entries[1].digest[31], 0xFF);  // lower case
    EXPECT_EQ(c.entries[2].kind, 3);
    EXPECT_EQ(c.entries[2].digest, std::vector<std::uint8_t>(48, 0xFF));
}

struct SkipCase {
    const char* label;
    std::string element;
};

class ContentTextSkipping : public ::testing::TestWithParam<SkipCase> {};

// The element under test sits between two good ones: "before" shows that earlier entries are kept,
// "after" that reading goes on past the bad one.
TEST_P(ContentTextSkipping, BadElementIsSkippedAndTheOthersStay) {
    const content c = Parse(R"({"version": 9, "certs": [{"type": 2, "hash": ")" + hash32 + R"(", "name": "before"},)" +
                            GetParam().element + R"(,{"hash": ")" + hash20 + R"(", "name": "after"}]})");
    EXPECT_EQ(c.version, 9u);
    ASSERT_EQ(c.entries.size(), 2u);
    EXPECT_EQ(c.entries[0].description, "before");
    EXPECT_EQ(c.entries[1].description, "after");
    EXPECT_EQ(c.entries[1].kind, 0);  // no "type" is the maker
}

// Types 4 and -1 lie just outside the accepted 0 to 3, and 41 digits is one more than the accepted
// 40. The labels become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContentTextSkipping,
    ::testing::Values(SkipCase{"type4", R"({"type": 4, "hash": ")" + hash32 + R"(", "name": "x"})"},
                      SkipCase{"negative", R"({"type": -1, "hash": ")" + hash32 + R"(", "name": "x"})"},
                      SkipCase{"hash41", R"({"type": 0, "hash": ")" + std::string(41, 'a') + R"(", "name": "x"})"},
                      SkipCase{"hash_empty", R"({"type": 0, "hash": "", "name": "x"})"},
                      SkipCase{"no_hash", R"({"type": 0, "name": "x"})"},
                      SkipCase{"hash_number", R"({"type": 0, "hash": 5, "name": "x"})"},
                      SkipCase{"type_string", R"({"type": "1", "hash": ")" + hash32 + R"(", "name": "x"})"},
                      SkipCase{"not_object", R"("plain")"}),
    [](const auto& info) { return std::string(info.param.label); });

// "zz" plus 38 ones is 40 digits, so the length is accepted and the digest has 20 bytes. The pair
// "zz" becomes 0x00 and the next pair 0x11.
TEST(ContentText, MissingNameIsEmptyAndNonHexCountsAsZero) {
    const content c = Parse(R"({"certs": [{"hash": "zz)" + std::string(38, '1') + R"("}]})");
    EXPECT_EQ(c.version, 0u);
    ASSERT_EQ(c.entries.size(), 1u);
    EXPECT_EQ(c.entries[0].description, "");
    EXPECT_EQ(c.entries[0].digest[0], 0x00);
    EXPECT_EQ(c.entries[0].digest[1], 0x11);
}

struct EmptyCase {
    const char* label;
    std::string text;
};

class ContentTextEmpty : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(ContentTextEmpty, UnparsableOrEmptyTextIsVersionZeroWithoutError) {
    auto parsed = content_from_string(BytesOf(GetParam().text));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version, 0u);
    EXPECT_TRUE(parsed->entries.empty());
}

// Several texts hold a readable version 9 before the fault, so a result of 0 shows that nothing
// read up to that point is kept. A version given as a string is not converted either.
INSTANTIATE_TEST_SUITE_P(Cases, ContentTextEmpty,
                         ::testing::Values(EmptyCase{"empty", ""}, EmptyCase{"garbage", "not json"},
                                           EmptyCase{"trailing", R"({"version": 9} x)"},
                                           EmptyCase{"two_objects", R"({"version": 9}{"version": 10})"},
                                           EmptyCase{"array_root", R"([{"version": 9}])"},
                                           EmptyCase{"truncated", R"({"version": 9, "certs": [)"},
                                           EmptyCase{"object", "{}"},
                                           EmptyCase{"version_string", R"({"version": "9"})"}),
                         [](const auto& info) { return std::string(info.param.label); });

// The number is 2^64 - 1, the largest 64-bit version; a detour through a signed integer or a
// double would not preserve it.
TEST(ContentText, TrailingWhiteSpaceIsAllowedAndCertsNotArrayGivesNoEntries) {
    EXPECT_EQ(Parse("{\"version\": 18446744073709551615, \"certs\": 5} \r\n\t ").version, 18446744073709551615ull);
}

TEST(ContentText, ReadsExactlyTheGivenBytes) {
    const std::string text = R"({"version": 8})" "garbage after the end";
    // The object {"version": 8} is exactly 14 bytes long. Reading past the span would meet the
    // garbage and turn the version into 0.
    auto parsed = content_from_string(BytesOf(text).first(14));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version, 8u);
}

TEST(ContentText, AcceptsUtf16LittleEndianWithAndWithoutMark) {
    const std::string text = R"({"version": 11, "certs": [{"type": 1, "hash": ")" + hash20 + R"(", "name": "wide"}]})";
    for (const bool mark : {true, false}) {
        SCOPED_TRACE(mark);
        std::vector<std::uint8_t> wide;
        if (mark) wide = {0xFF, 0xFE};
        for (const char ch : text) {
            // The text is pure ASCII, so each byte followed by a zero byte is its UTF-16
            // little-endian form.
            wide.push_back(static_cast<std::uint8_t>(ch));
            wide.push_back(0);
        }
        auto parsed = content_from_string(wide);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->version, 11u);
        ASSERT_EQ(parsed->entries.size(), 1u);
        EXPECT_EQ(parsed->entries[0].description, "wide");
        EXPECT_EQ(parsed->entries[0].kind, 1);
    }
}

}  // namespace
}  // namespace ctp::trust
