/*
 * Checks how X authority data is serialised, parsed and filtered by display number. Three sample
 * entries feed both the in-memory round trips and a file on disk that the XAUTHORITY variable
 * points to. The parsing tests work on bytes alone, while the fixture tests go through the
 * environment variable, so they depend on SetUp having written the file and set the variable
 * first.
 */
#include "platform/desktop/XAuthority.h"

#include "platform/process/EnvironmentVariables.h"
#include "platform/testing/TestMachineRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace platform {
namespace xauthority_test {
namespace {

// The explicit length 4 keeps the zero byte inside the data; built from the bare literal, the
// string would end after two bytes.
const XAuthorityEntry kLocal99{256, "buildhost", "99", "MIT-MAGIC-COOKIE-1", std::string("\x01\x02\x00\xff", 4)};
const XAuthorityEntry kWild7{0xFFFF, "", "7", "MIT-MAGIC-COOKIE-1", std::string(16, 'w')};
const XAuthorityEntry kTcp10{0, std::string("\x7f\x00\x00\x01", 4), "10", "MIT-MAGIC-COOKIE-1", std::string(16, 't')};

bool Same(const XAuthorityEntry& a, const XAuthorityEntry& b) {
    return a.family == b.family && a.address == b.address && a.number == b.number && a.name == b.name &&
           a.data == b.data;
}

TEST(XAuthority, EntriesSurviveSerialisingAndParsing) {
    const std::string bytes = SerializeXAuthority({kLocal99, kWild7, kTcp10});
    // The family and every count big-endian: 0x0100, then 9 bytes of address.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x01\x00\x00\x09", 4));
    std::vector<XAuthorityEntry> entries;
    ASSERT_TRUE(ParseXAuthority(bytes, entries));
    // Must stop the test on a mismatch, since the lines below index three entries.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(Same(entries[0], kLocal99));
    EXPECT_TRUE(Same(entries[1], kWild7));
    EXPECT_TRUE(Same(entries[2], kTcp10));
}

TEST(XAuthority, ATruncatedFileIsNotAnAuthorityFile) {
    const std::string bytes = SerializeXAuthority({kLocal99, kWild7});
    std::vector<XAuthorityEntry> entries;
    // Starts at 1 and ends one byte short of the full size, so neither the empty input nor the
    // complete one is tried here.
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        // A cut exactly between the two entries leaves a valid file with one entry. For kLocal99
        // that is 2 + (2+9) + (2+2) + (2+18) + (2+4) = 43 bytes; every other cut must be refused.
        const bool whole = cut == SerializeXAuthority({kLocal99}).size();
        EXPECT_EQ(ParseXAuthority(std::string_view(bytes).substr(0, cut), entries), whole) << cut;
    }
}

// An empty number means that no display number may be found in the text.
struct DisplayCase {
    const char* display;
    std::optional<std::string> number;
};

class XDisplayNumbers : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(XDisplayNumbers, TheNumberAfterTheLastColon) {
    EXPECT_EQ(XDisplayNumber(GetParam().display), GetParam().number) << GetParam().display;
}

// ":99.0" loses its screen suffix, "[::1]:3" shows why the last colon counts, and ":x1" has a
// colon but no digits after it.
INSTANTIATE_TEST_SUITE_P(Cases, XDisplayNumbers,
                         ::testing::Values(DisplayCase{":99", "99"}, DisplayCase{":99.0", "99"},
                                           DisplayCase{"unix:7", "7"}, DisplayCase{"localhost:10.0", "10"},
                                           DisplayCase{"[::1]:3", "3"}, DisplayCase{":", std::nullopt},
                                           DisplayCase{"wayland-0", std::nullopt}, DisplayCase{":x1", std::nullopt},
                                           DisplayCase{"", std::nullopt}));

class XAuthorityFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to be read before the variable is overwritten below, as TearDown puts this value
        // back.
        saved_ = ReadEnvironmentVariable("XAUTHORITY");
        file_ = root_.Path() / "Xauthority";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test reads it.
        std::ofstream(file_, std::ios::binary) << SerializeXAuthority({kLocal99, kWild7, kTcp10});
        WriteEnvironmentVariable("XAUTHORITY", file_.string());
    }
    void TearDown() override { WriteEnvironmentVariable("XAUTHORITY", saved_); }

    platform::testing::TestMachineRoot root_;
    std::filesystem::path file_;
    std::optional<std::string> saved_;
};

TEST_F(XAuthorityFile, OnlyTheEntriesOfTheDisplayAreCopied) {
    std::string content;
    std::string reason;
    ASSERT_TRUE(ReadXAuthorityForDisplay(":99.0", content, reason)) << reason;
    EXPECT_EQ(content, SerializeXAuthority({kLocal99}));
    // Reuses the filled content: the result must replace the kLocal99 bytes, not follow them.
    ASSERT_TRUE(ReadXAuthorityForDisplay("localhost:10", content, reason)) << reason;
    EXPECT_EQ(content, SerializeXAuthority({kTcp10}));
}

TEST_F(XAuthorityFile, NoEntryOrNoFileIsSaid) {
    // A marker value, to show that a failed lookup leaves the caller's content alone.
    std::string content = "unchanged";
    std::string reason;
    EXPECT_FALSE(ReadXAuthorityForDisplay(":5", content, reason));
    EXPECT_THAT(reason, ::testing::HasSubstr("no entry for display 5"));
    EXPECT_EQ(content, "unchanged");
    WriteEnvironmentVariable("XAUTHORITY", (root_.Path() / "missing").string());
    EXPECT_FALSE(ReadXAuthorityForDisplay(":99", content, reason));
    EXPECT_THAT(reason, ::testing::HasSubstr("missing"));
    // One byte is too short even for the two-byte family, so parsing fails although the file
    // exists and can be read.
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << "\x01";
    WriteEnvironmentVariable("XAUTHORITY", file_.string());
    EXPECT_FALSE(ReadXAuthorityForDisplay(":99", content, reason));
    EXPECT_THAT(reason, ::testing::HasSubstr("not an authority file"));
}

}  // namespace
}  // namespace xauthority_test
}  // namespace platform
