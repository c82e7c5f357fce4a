/*
 * Exercises file system calls that take an open parent folder and an entry name, plus the
 * conversion of packed DOS dates to Unix seconds. The fixture builds the parent under a test root
 * and opens it; tests hand that descriptor to the call, then check the outcome through paths or a
 * separate stat. The date tests need no folder and run from a table, with one extra case for local
 * time.
 */
#include "platform/filesystem/EntryTimeAndMode.h"
#include "platform/filesystem/FreshFolder.h"

#include "platform/filesystem/AtomicFile.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fresh_folder_test {
namespace {

namespace fs = std::filesystem;

class FreshFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(Parent());
        parent_.Reset(::open(Parent().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(parent_);
    }

    fs::path Parent() const { return root_.Path() / "parent"; }

    // Declared before the descriptor, so it is destroyed after it.
    platform::testing::TestMachineRoot root_;
    platform::UniqueFd parent_;
};

TEST_F(FreshFolderTest, MakesTheFolderWithExactlyTheMode) {
    // With this umask a plain mkdir of 0755 would give 0700 (0755 & ~077), so the check below
    // passes only if the mode is applied regardless of the mask.
    const mode_t previous = ::umask(077);
    platform::UniqueFd folder;
    int error = 0;
    EXPECT_EQ(platform::CreateFreshFolderAt(parent_.Get(), "job1", 0755, folder, error), platform::FreshFolderResult::Created);
    ::umask(previous);
    ASSERT_TRUE(folder);
    struct stat info {};
    ASSERT_EQ(::fstat(folder.Get(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST_F(FreshFolderTest, AnythingAtTheNameIsTakenAndLeftAlone) {
    fs::create_directory(Parent() / "folder");
    std::ofstream(Parent() / "file") << "x";
    fs::create_directory_symlink(root_.Path(), Parent() / "link");
    fs::create_symlink(root_.Path() / "missing", Parent() / "dangling");
    for (const char* name : {"folder", "file", "link", "dangling"}) {
        platform::UniqueFd folder;
        int error = 0;
        EXPECT_EQ(platform::CreateFreshFolderAt(parent_.Get(), name, 0755, folder, error), platform::FreshFolderResult::Taken)
            << name;
        EXPECT_EQ(error, EEXIST) << name;
        EXPECT_FALSE(folder) << name;
    }
    // A dangling link counts as taken too; its target must not come into being through it.
    EXPECT_FALSE(fs::exists(root_.Path() / "missing"));
    EXPECT_TRUE(fs::is_symlink(Parent() / "link"));
}

TEST_F(FreshFolderTest, NamesThatAreNoSingleComponentAreRefused) {
    for (const char* name : {"", ".", "..", "a/b"}) {
        platform::UniqueFd folder;
        int error = 0;
        EXPECT_EQ(platform::CreateFreshFolderAt(parent_.Get(), name, 0755, folder, error), platform::FreshFolderResult::Failed)
            << name;
        // EINVAL shows that the name itself was refused: the parent has no "a", so a plain mkdirat
        // of "a/b" would report ENOENT.
        EXPECT_EQ(error, EINVAL) << name;
    }
}

TEST_F(FreshFolderTest, TimeAndModeOfAFileAreSetButNotThroughALink) {
    std::ofstream(Parent() / "file") << "x";
    fs::create_symlink(Parent() / "file", Parent() / "link");
    int error = 0;
    EXPECT_TRUE(platform::SetFileTimeAndModeAt(parent_.Get(), "file", 1600000000, 0444, error));
    struct stat info {};
    ASSERT_EQ(::stat((Parent() / "file").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 1600000000);
    EXPECT_EQ(info.st_mode & 07777, 0444u);
    EXPECT_FALSE(platform::SetFileTimeAndModeAt(parent_.Get(), "link", 1, 0777, error));
    EXPECT_EQ(error, ELOOP);
    // stat follows links, so a change made through "link" would show here as time 1 instead of
    // 1600000000.
    ASSERT_EQ(::stat((Parent() / "file").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 1600000000);
}

// The date packs years since 1980 from bit 9, the month from bit 5 and the day below; the time
// packs hours from bit 11, minutes from bit 5 and seconds halved.
struct DosCase {
    std::uint16_t date;
    std::uint16_t time;
    bool valid;
    std::time_t utc;  // when valid
};

class DosDateTime : public ::testing::TestWithParam<DosCase> {};

TEST_P(DosDateTime, ReadsAsUtc) {
    const DosCase& c = GetParam();
    std::time_t result = 0;
    EXPECT_EQ(platform::DosDateTimeToUnix(c.date, c.time, true, result), c.valid);
    if (c.valid) {
        EXPECT_EQ(result, c.utc);
    }
}

// The first row is 1980 + 40 = 2020, May 17, 10:30 and 10 * 2 = 20 seconds; the second is the
// earliest date, 1980-01-01. The rest are refused for month 13, day 0 and hour 24.
INSTANTIATE_TEST_SUITE_P(Table, DosDateTime,
                         ::testing::Values(DosCase{(40 << 9) | (5 << 5) | 17, (10 << 11) | (30 << 5) | 10, true, 1589711420},
                                           DosCase{(0 << 9) | (1 << 5) | 1, 0, true, 315532800},
                                           DosCase{(40 << 9) | (13 << 5) | 1, 0, false, 0},
                                           DosCase{(40 << 9) | (1 << 5) | 0, 0, false, 0},
                                           DosCase{(40 << 9) | (1 << 5) | 1, (24 << 11), false, 0}));

TEST(DosDateTimeLocal, FollowsTheTimeZone) {
    std::time_t local = 0;
    ASSERT_TRUE(platform::DosDateTimeToUnix((40 << 9) | (5 << 5) | 17, (10 << 11) | (30 << 5) | 10, false, local));
    // Converting back with localtime_r makes the expected fields independent of the machine's time
    // zone; tm_year counts from 1900, so 2020 reads as 120.
    std::tm parts{};
    ASSERT_NE(::localtime_r(&local, &parts), nullptr);
    EXPECT_EQ(parts.tm_year, 120);
    EXPECT_EQ(parts.tm_hour, 10);
    EXPECT_EQ(parts.tm_min, 30);
    EXPECT_EQ(parts.tm_sec, 20);
}

TEST_F(FreshFolderTest, AnAtomicFileWithoutFlushesIsStillReplacedWhole) {
    std::ofstream(Parent() / "data") << "old";
    platform::AtomicFileOptions options;
    options.flushToDisk = false;
    std::error_code error;
    EXPECT_TRUE(platform::WriteFileAtomically(parent_.Get(), "data", "new content", options, error)) << error.message();
    std::ifstream in(Parent() / "data");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "new content");
}

}  // namespace
}  // namespace fresh_folder_test
