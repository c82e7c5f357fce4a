/*
 * Tests how pending-merge.dat is named, detected and copied from a setup folder into an extraction
 * folder, and how an extraction folder is deleted afterwards. Every test builds its folders below
 * a temporary machine root. The copy tests open the destination first and pass both its descriptor
 * and its path, so the descriptor has to stay open through the call. The cases dwell on links and
 * file ownership, because a copy made by root could otherwise expose a file the user can't read.
 */
#include "QDXInstaller/src/Setup/AutoDirectoryCleanup.h"
#include "QDXInstaller/src/Setup/ProductDataFiles.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace product_data_files_test {
namespace {

namespace fs = std::filesystem;
using Installer::ProductDataFiles;

// A file that can't be opened gives an empty string rather than an error, so a missing copy shows
// up as a failed comparison with the expected text.
std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ProductDataFilesTest : public ::testing::Test {
protected:
    // Only the folders are made here. Each test lays pending-merge.dat itself, since its absence
    // or type is often what is tested.
    void SetUp() override {
        source_ = root_.Path() / "setup";
        destination_ = root_.Path() / "var" / "lib" / "QDXInstallerTemp1";
        fs::create_directories(source_);
        fs::create_directories(destination_);
    }

    platform::testing::TestMachineRoot root_;
    fs::path source_;
    fs::path destination_;
};

TEST_F(ProductDataFilesTest, NamesTheFileInTheFolder) {
    EXPECT_EQ(ProductDataFiles::GetMigrationDataFile(L"/opt/x"), L"/opt/x/pending-merge.dat");
    // A trailing slash must not be doubled in the result.
    EXPECT_EQ(ProductDataFiles::GetMigrationDataFile(L"/opt/x/"), L"/opt/x/pending-merge.dat");
}

TEST_F(ProductDataFilesTest, ExistsOnlyAsARegularFile) {
    const std::wstring path = ProductDataFiles::GetMigrationDataFile(source_.wstring());
    EXPECT_FALSE(ProductDataFiles::MigrationDataFileExists(path));
    fs::create_directory(source_ / "pending-merge.dat");
    EXPECT_FALSE(ProductDataFiles::MigrationDataFileExists(path));
    // The folder has to go first, because the stream can't create a file under a name a folder
    // holds.
    fs::remove(source_ / "pending-merge.dat");
    std::ofstream(source_ / "pending-merge.dat") << "settings";
    EXPECT_TRUE(ProductDataFiles::MigrationDataFileExists(path));
    // The link's target is a valid regular file, so a false result can only come from the link
    // itself.
    fs::rename(source_ / "pending-merge.dat", root_.Path() / "elsewhere.dat");
    fs::create_symlink(root_.Path() / "elsewhere.dat", source_ / "pending-merge.dat");
    EXPECT_FALSE(ProductDataFiles::MigrationDataFileExists(path)) << "a link is not followed";
}

// The setup runs as root from a folder a user may share with others: root copies the file that lies there, put
// there by the folder's owner or root, and nothing a link leads to (which would hand any file root can read to the
// next folder, readable by all).
struct SourceCase {
    const char* name;
    bool copied;
    std::function<void(const fs::path& source, const fs::path& secret)> lay;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name on failure; without
// it the struct would be printed as raw bytes.
void PrintTo(const SourceCase& sourceCase, std::ostream* out) { *out << sourceCase.name; }

// Has no shared folders: the test body builds a new root for each case, so no file or changed
// owner carries over to the next.
class MigrationSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(MigrationSource, OnlyTheFileItselfOfTheFoldersOwnerIsCopiedAndOnlyForRoot) {
    const SourceCase& sourceCase = GetParam();
    // The name's prefix decides this: a case that calls chown must have a name starting with
    // "Other", or it fails instead of being skipped when the tests don't run as root.
    if (::geteuid() != 0 && std::string(sourceCase.name).find("Other") == 0) {
        GTEST_SKIP() << "giving a file to another user takes root";
    }
    const platform::testing::TestMachineRoot root;
    const fs::path source = root.Path() / "downloads";
    const fs::path destination = root.Path() / "var/lib/QDXInstallerTemp1";
    fs::create_directories(source);
    fs::create_directories(destination);
    const fs::path secret = root.Path() / "secret";
    std::ofstream(secret) << "root's own";
    // Readable by its owner alone, so copying it through a link would disclose something.
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    sourceCase.lay(source, secret);

    int error = 0;
    const platform::UniqueFd folder = platform::OpenFolderNoFollow(destination, error);
    ASSERT_TRUE(folder);
    EXPECT_EQ(ProductDataFiles::CopyMigrationDataFile(source.wstring(), folder.Get(), destination.wstring()),
              sourceCase.copied);
    const fs::path copy = destination / "pending-merge.dat";
    // A refused copy must also leave nothing at the target, not even an empty file.
    ASSERT_EQ(fs::exists(copy), sourceCase.copied);
    if (!sourceCase.copied) return;
    EXPECT_EQ(Read(copy), "settings");
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    // The mask drops the file type bits but keeps the set-id and sticky bits, so the copy must be
    // exactly owner read and write.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// The last argument turns each case's name into part of the test's name, so names must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, MigrationSource,
    ::testing::Values(
        SourceCase{"PlainFile", true,
                   [](const fs::path& source, const fs::path&) {
                       std::ofstream(source / "pending-merge.dat") << "settings";
                   }},
        SourceCase{"LinkToAFileOfRoot", false,
                   [](const fs::path& source, const fs::path& secret) {
                       fs::create_symlink(secret, source / "pending-merge.dat");
                   }},
        SourceCase{"OtherUsersFileInRootsFolder", false,
                   [](const fs::path& source, const fs::path&) {
                       std::ofstream(source / "pending-merge.dat") << "settings";
                       // A group of -1 leaves the group unchanged. The file now belongs to 54321
                       // while the folder still belongs to root, so the owners differ and the copy
                       // is refused. A failed assertion here leaves only the lambda, not the test.
                       ASSERT_EQ(::chown((source / "pending-merge.dat").c_str(), 54321, static_cast<gid_t>(-1)), 0);
                   }},
        SourceCase{"OtherUsersFileInTheirOwnFolder", true,
                   [](const fs::path& source, const fs::path&) {
                       std::ofstream(source / "pending-merge.dat") << "settings";
                       ASSERT_EQ(::chown((source / "pending-merge.dat").c_str(), 54321, static_cast<gid_t>(-1)), 0);
                       // With the folder given to 54321 as well, file and folder owners match and
                       // the same file is accepted.
                       ASSERT_EQ(::chown(source.c_str(), 54321, static_cast<gid_t>(-1)), 0);
                   }}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

TEST_F(ProductDataFilesTest, CopyReplacesAFileOrAFolderAtTheTarget) {
    std::ofstream(source_ / "pending-merge.dat") << "settings";
    int error = 0;
    const platform::UniqueFd folder = platform::OpenFolderNoFollow(destination_, error);
    ASSERT_TRUE(folder);
    // The inner folder makes the target non-empty, so a plain remove or rename over it would fail;
    // the copy has to clear the whole tree.
    fs::create_directories(destination_ / "pending-merge.dat" / "inner");
    EXPECT_TRUE(ProductDataFiles::CopyMigrationDataFile(source_.wstring(), folder.Get(), destination_.wstring()));
    EXPECT_EQ(Read(destination_ / "pending-merge.dat"), "settings");
    // The new text is shorter than the old: writing over "settings" without truncating would leave
    // "newerngs".
    std::ofstream(source_ / "pending-merge.dat", std::ios::trunc) << "newer";
    EXPECT_TRUE(ProductDataFiles::CopyMigrationDataFile(source_.wstring(), folder.Get(), destination_.wstring()));
    EXPECT_EQ(Read(destination_ / "pending-merge.dat"), "newer");
}

TEST_F(ProductDataFilesTest, CopyOfAMissingFileFails) {
    int error = 0;
    const platform::UniqueFd folder = platform::OpenFolderNoFollow(destination_, error);
    EXPECT_FALSE(ProductDataFiles::CopyMigrationDataFile(source_.wstring(), folder.Get(), destination_.wstring()));
    EXPECT_FALSE(fs::exists(destination_ / "pending-merge.dat"));
}

TEST_F(ProductDataFilesTest, CleanupDeletesOnlyWhenArmedAndNeverFollowsLinks) {
    const fs::path outside = root_.Path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    fs::create_directories(destination_ / "sub");
    std::ofstream(destination_ / "sub" / "file.txt") << "x";
    // Deleting through this link would take keep.txt, which lies outside the folder being cleaned.
    fs::create_directory_symlink(outside, destination_ / "link");
    {
        // The false argument disarms it, so the destructor at the end of this scope must leave the
        // tree alone.
        InstallCore::AutoDirectoryCleanup disarmed(destination_.wstring(), false);
    }
    EXPECT_TRUE(fs::exists(destination_ / "sub" / "file.txt"));
    {
        InstallCore::AutoDirectoryCleanup cleanup(destination_.wstring());
        // The explicit call reports the result; the destructor then runs on a folder that is
        // already gone.
        EXPECT_TRUE(cleanup.Cleanup());
    }
    EXPECT_FALSE(fs::exists(destination_));
    EXPECT_EQ(Read(outside / "keep.txt"), "keep");
    // A folder that doesn't exist counts as cleaned, so repeating a cleanup is harmless.
    InstallCore::AutoDirectoryCleanup gone(destination_.wstring());
    EXPECT_TRUE(gone.Cleanup());
}

}  // namespace
}  // namespace product_data_files_test
