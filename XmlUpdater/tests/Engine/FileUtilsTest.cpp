/*
 * Checks the file helpers against a real directory tree and the text conversions against fixed
 * inputs. A file test gets its own machine root from the fixture, passes paths below it through
 * Wide to the helper, then reads the outcome back with std::filesystem and Content, so the check
 * does not rest on the helper's own report alone. The conversion tests touch no files and look at
 * return values and at what happens to the output argument when parsing fails.
 */
#include "XmlUpdater/Engine/Conversions.h"
#include "XmlUpdater/Engine/FileUtils.h"

#include "XmlUpdater/tests/Engine/EngineTestSupport.h"
#include "platform/processlist/CurrentDirectory.h"
#include "platform/testing/FileSizeLimit.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace XMLUpdater::v3 {
namespace {

namespace fs = std::filesystem;

// The helpers take wide text, so the path's narrow bytes are decoded as UTF-8.
std::wstring Wide(const fs::path& path) {
    return platform::Utf8ToWide(path.string());
}

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string, so
// comparing with non-empty text also catches a missing file.
std::string Content(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class FileUtilsTest : public ::testing::Test {
protected:
    platform::testing::TestMachineRoot root;
};

TEST_F(FileUtilsTest, StoreBufferCreatesFoldersAndReplaces) {
    // One byte longer than the second buffer: overwriting in place without truncating would leave
    // "new!" and fail the check.
    const std::uint8_t first[] = {'o', 'l', 'd', '!'};
    const std::uint8_t second[] = {'n', 'e', 'w'};
    const fs::path folder = root.Path() / "a" / "b";
    ASSERT_TRUE(NUtils::StoreBufferInFile(Wide(folder), L"f.xml", first, sizeof first));
    // The folder exists by now and the path ends in a slash, which must neither fail nor change
    // the target.
    ASSERT_TRUE(NUtils::StoreBufferInFile(Wide(folder) + L"/", L"f.xml", second, sizeof second));
    EXPECT_EQ(Content(folder / "f.xml"), "new");
    // Backslashes must split into folders too, and neither c nor d exists yet.
    ASSERT_TRUE(NUtils::StoreBufferInFile(Wide(root.Path()) + L"\\c\\d", L"g.xml", second, sizeof second));
    EXPECT_EQ(Content(root.Path() / "c" / "d" / "g.xml"), "new");
}

TEST_F(FileUtilsTest, StoreBufferReplacesALinkInsteadOfWritingThroughIt) {
    const fs::path target = root.Path() / "target";
    std::ofstream(target) << "untouched";
    // The link occupies the very name to be stored, so opening that name for writing would put the
    // "x" into target.
    fs::create_symlink(target, root.Path() / "f.xml");
    const std::uint8_t bytes[] = {'x'};
    ASSERT_TRUE(NUtils::StoreBufferInFile(Wide(root.Path()), L"f.xml", bytes, sizeof bytes));
    EXPECT_EQ(Content(target), "untouched");
    EXPECT_FALSE(fs::is_symlink(root.Path() / "f.xml"));
}

// A file that cannot be written whole (here: the disk is full half-way) leaves the stored file as it was.
TEST_F(FileUtilsTest, StoreBufferThatFailsPartWayKeepsTheOldFile) {
    const std::string old(100, 'o');
    std::ofstream(root.Path() / "f.xml", std::ios::binary) << old;
    const std::vector<std::uint8_t> fresh(300, 'n');
    {
        // The limit equals the old length: of the 300 new bytes only 100 fit, so the write starts
        // and then fails. The inner scope ends the limit before the checks run.
        platform::testing::FileSizeLimit limit(old.size());
        EXPECT_FALSE(NUtils::StoreBufferInFile(Wide(root.Path()), L"f.xml", fresh.data(), fresh.size()));
    }
    EXPECT_EQ(Content(root.Path() / "f.xml"), old);
    // A partly written temporary file left behind would show up here as a second name. Folders are
    // not counted.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root.Path())) {
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"f.xml"});
}

TEST_F(FileUtilsTest, StoreBufferKeepsTheModeOfTheFileItReplaces) {
    std::ofstream(root.Path() / "f.xml") << "old";
    // Mode 0640, unlike the 0644 that a new file commonly gets, so a replacement that does not
    // carry the mode over is noticed.
    fs::permissions(root.Path() / "f.xml", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const std::uint8_t bytes[] = {'n', 'e', 'w'};
    ASSERT_TRUE(NUtils::StoreBufferInFile(Wide(root.Path()), L"f.xml", bytes, sizeof bytes));
    EXPECT_EQ(Content(root.Path() / "f.xml"), "new");
    EXPECT_EQ(fs::status(root.Path() / "f.xml").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(FileUtilsTest, CreateDirectoryTreeCodes) {
    std::uint32_t error = 0;
    EXPECT_FALSE(CreateDirectoryTree(L"", error));
    EXPECT_EQ(error, 87u);
    EXPECT_TRUE(CreateDirectoryTree(Wide(root.Path() / "x" / "y" / "z"), error));
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(fs::is_directory(root.Path() / "x" / "y" / "z"));
    // An existing folder is a success that still sets a non-zero code, so callers must judge by
    // the return value and not by the code alone.
    EXPECT_TRUE(CreateDirectoryTree(Wide(root.Path() / "x"), error));
    EXPECT_EQ(error, 183u);

    // A regular file in the middle of the path blocks the tree. The test asks only for some
    // non-zero code, not a particular one.
    std::ofstream(root.Path() / "file") << "f";
    EXPECT_FALSE(CreateDirectoryTree(Wide(root.Path() / "file" / "sub"), error));
    EXPECT_NE(error, 0u);
}

TEST_F(FileUtilsTest, CreateDirectoryTreeRelativeIsBelowTheCurrentFolder) {
    const fs::path previous = fs::current_path();
    std::error_code changed;
    ASSERT_TRUE(platform::SetCurrentDirectory(root.Path(), changed));
    // The current folder belongs to the whole process. The calls use EXPECT, not ASSERT, so that a
    // failure still reaches the line that restores it.
    std::uint32_t error = 0;
    EXPECT_TRUE(CreateDirectoryTree(L"relative", error));
    EXPECT_TRUE(CreateDirectoryTree(L"rel\\nested", error));
    platform::SetCurrentDirectory(previous, changed);
    EXPECT_TRUE(fs::is_directory(root.Path() / "relative"));
    EXPECT_TRUE(fs::is_directory(root.Path() / "rel" / "nested"));
}

TEST_F(FileUtilsTest, DeleteReparsePoint) {
    // A missing path and a real folder both count as success and nothing is removed; only a link
    // is deleted.
    EXPECT_TRUE(NUtils::DeleteReparsePoint(Wide(root.Path() / "missing")));
    fs::create_directories(root.Path() / "folder");
    EXPECT_TRUE(NUtils::DeleteReparsePoint(Wide(root.Path() / "folder")));
    EXPECT_TRUE(fs::is_directory(root.Path() / "folder"));
    std::ofstream(root.Path() / "folder" / "inside") << "i";
    fs::create_directory_symlink(root.Path() / "folder", root.Path() / "link");
    EXPECT_TRUE(NUtils::DeleteReparsePoint(Wide(root.Path() / "link")));
    // symlink_status looks at the link itself, where a plain exists would follow it to the folder.
    // The file inside must survive, which shows that the deletion did not go through the link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.Path() / "link")));
    EXPECT_TRUE(fs::exists(root.Path() / "folder" / "inside"));
}

TEST(Conversions, TryParseBool) {
    bool value = false;
    EXPECT_TRUE(TryParseBool(L"TRUE", value));
    EXPECT_TRUE(value);
    EXPECT_TRUE(TryParseBool(L"FALSE", value));
    EXPECT_FALSE(value);
    // Set to true so that a failed parse that wrote false would show. Mixed case and a trailing
    // space are both refused.
    value = true;
    EXPECT_FALSE(TryParseBool(L"True", value));
    EXPECT_FALSE(TryParseBool(L"TRUE ", value));
    EXPECT_TRUE(value);  // unchanged
}

// The value is read only when ok is true; the zeros in the failing rows are fillers.
struct IntCase {
    const wchar_t* text;
    bool ok;
    std::int32_t value;
};

class TryParseIntCase : public ::testing::TestWithParam<IntCase> {};

TEST_P(TryParseIntCase, WholeTextOnly) {
    // No case uses -999, so it reveals any write made by a failed parse.
    std::int32_t value = -999;
    EXPECT_EQ(TryParseInt(GetParam().text, value), GetParam().ok);
    EXPECT_EQ(value, GetParam().ok ? GetParam().value : -999);
}

// Leading space and a sign are accepted, trailing space is not. 2147483647 is the largest 32-bit
// value; one more must fail instead of wrapping round, while -2147483648 still fits.
INSTANTIATE_TEST_SUITE_P(Texts, TryParseIntCase,
                         ::testing::Values(IntCase{L"12", true, 12}, IntCase{L" -7", true, -7},
                                           IntCase{L"+3", true, 3}, IntCase{L"12 ", false, 0},
                                           IntCase{L"", false, 0}, IntCase{L"x", false, 0},
                                           IntCase{L"2147483647", true, 2147483647},
                                           IntCase{L"2147483648", false, 0},
                                           IntCase{L"-2147483648", true, INT32_MIN}));

TEST(Conversions, TextConversions) {
    EXPECT_EQ(str_to_wstr("", 0), L"");
    // A negative length does not mean "up to the terminator"; the error comes back as the
    // converted text.
    EXPECT_EQ(str_to_wstr("abc", -1), L"[str_to_wstr failed: String too long!]");
    // Four bytes become three characters: C3 A4 is one letter, and FF, which is never valid in
    // UTF-8, becomes the replacement character.
    EXPECT_EQ(str_to_wstr("a\xC3\xA4\xFF", 4), std::wstring(L"a\x00E4\xFFFD"));
    EXPECT_EQ(wstr_to_str(L"\x00E4", 1), "\xC3\xA4");
    EXPECT_EQ(wstr_to_str(L"x", -1), "[wstr_to_str failed: String too long!]");
}

}  // namespace
}  // namespace XMLUpdater::v3
