/*
 * Checks file operations made relative to an open folder descriptor, above all that symbolic links
 * are refused or handled as links and never followed. The fixture opens a real folder inside a
 * test machine root, and the tests pass its descriptor with plain entry names. Failures are
 * reported through the error argument as errno values.
 */
#include "platform/volume/DirectoryFiles.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/TestMachineRoot.h"

namespace platform {
namespace {

class DirectoryFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder_);
        int error = 0;
        fd_ = OpenOwnedFolder(folder_, error);
        ASSERT_GE(fd_.Get(), 0) << error;
    }
    // Declaration order matters: the two paths below are initialised from machine_, so it must
    // come first.
    testing::TestMachineRoot machine_;
    std::filesystem::path folder_ = machine_.Path() / "log";
    std::filesystem::path outside_ = machine_.Path() / "outside";
    UniqueFd fd_;
};

TEST_F(DirectoryFilesTest, AFolderThatIsALinkIsRefused) {
    const auto link = machine_.Path() / "link";
    std::filesystem::create_directory_symlink(folder_, link);
    int error = 0;
    EXPECT_LT(OpenOwnedFolder(link, error).Get(), 0);
    EXPECT_EQ(error, ELOOP);
}

// Here the last part, log, is a real folder and only its parent is a link. O_NOFOLLOW on the whole
// path would let this through, so every part has to be checked.
TEST_F(DirectoryFilesTest, AFolderReachedThroughALinkOnTheWayIsRefused) {
    std::filesystem::create_directories(outside_ / "log");
    std::filesystem::create_directory_symlink(outside_, machine_.Path() / "above");
    int error = 0;
    EXPECT_LT(OpenOwnedFolder(machine_.Path() / "above/log", error).Get(), 0);
    EXPECT_EQ(error, ELOOP);
}

TEST_F(DirectoryFilesTest, LinksInsideAreActedOnAsLinks) {
    { std::ofstream(outside_) << "keep"; }
    std::filesystem::create_symlink(outside_, folder_ / "planted.etl");
    int error = 0;
    EntryFacts facts;
    ASSERT_TRUE(StatAt(fd_.Get(), "planted.etl", facts, error));
    EXPECT_EQ(facts.type, EntryType::Link);
    EXPECT_LT(OpenFileAt(fd_.Get(), "planted.etl", OpenAtMode::AppendOrCreate, error).Get(), 0);
    EXPECT_EQ(error, ELOOP);
    // Rename and removal must act on the link itself; the target outside still reads "keep"
    // afterwards.
    ASSERT_TRUE(RenameAt(fd_.Get(), "planted.etl", fd_.Get(), "moved.bak", error));
    ASSERT_TRUE(RemoveFileAt(fd_.Get(), "moved.bak", error));
    std::ifstream kept(outside_);
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");
}

TEST_F(DirectoryFilesTest, AppendsCreateAndReportSizes) {
    int error = 0;
    {
        UniqueFd file = OpenFileAt(fd_.Get(), "etw.log", OpenAtMode::AppendOrCreate, error);
        ASSERT_GE(file.Get(), 0) << error;
        ASSERT_TRUE(WriteAll(file.Get(), "abc", 3, error));
    }
    UniqueFd again = OpenFileAt(fd_.Get(), "etw.log", OpenAtMode::AppendOrCreate, error);
    ASSERT_TRUE(WriteAll(again.Get(), "de", 2, error));
    EntryFacts facts;
    ASSERT_TRUE(StatOpenFile(again.Get(), facts, error));
    EXPECT_EQ(facts.type, EntryType::File);
    // 3 bytes and then 2 make 5. A second open that truncated would give 2, and one that wrote
    // from the start would give 3.
    EXPECT_EQ(facts.size, 5u);
    EXPECT_GT(facts.creation_time, 116444736000000000ULL);
    EXPECT_LE(facts.creation_time, SystemTimeAsFileTime());
}

// A name must be a single entry of the folder, so ".." is refused although it holds no separator.
TEST_F(DirectoryFilesTest, NamesWithSeparatorsAreRefused) {
    int error = 0;
    EXPECT_FALSE(RemoveFileAt(fd_.Get(), "../outside", error));
    EXPECT_EQ(error, EINVAL);
    EXPECT_FALSE(RenameAt(fd_.Get(), "..", fd_.Get(), "x", error));
    EntryFacts facts;
    EXPECT_FALSE(StatAt(fd_.Get(), "a/b", facts, error));
}

}  // namespace
}  // namespace platform
