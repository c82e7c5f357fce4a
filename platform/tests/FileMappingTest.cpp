/*
 * Tests that FileMapping::MapWholeFile gives a private copy of a file's bytes, read in pieces. The
 * tests write a file below a TestMachineRoot, open it with OpenFileForReading and pass the
 * descriptor on; after that the mapping depends on neither the descriptor nor the file. Failures
 * come back as an unmapped object together with a std::error_code.
 */
#include "platform/filesystem/FileMapping.h"

#include "platform/filesystem/FileSystem.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace file_mapping_test {
namespace {

TEST(FileMapping, ViewHoldsTheWholeFileAndOutlivesTheDescriptor) {
    platform::testing::TestMachineRoot root;
    const std::string content(70000, 'x');
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(root.Path() / "data", std::ios::binary) << content << "end";
    platform::FileMapping mapping;
    {
        int error = 0;
        const platform::UniqueFd fd = platform::OpenFileForReading(root.Path() / "data", error);
        ASSERT_TRUE(fd);
        std::error_code mapError;
        mapping = platform::FileMapping::MapWholeFile(fd.Get(), mapError);
        ASSERT_FALSE(mapError);
    }
    ASSERT_TRUE(mapping.IsMapped());
    ASSERT_EQ(mapping.Size(), content.size() + 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapping.Data()), mapping.Size()), content + "end");
    platform::FileMapping moved = std::move(mapping);
    // A moved-from mapping has given up its bytes, so only one object owns them.
    EXPECT_FALSE(mapping.IsMapped());
    EXPECT_TRUE(moved.IsMapped());
}

TEST(FileMapping, EmptyFilesAndFoldersAreRefused) {
    platform::testing::TestMachineRoot root;
    std::ofstream(root.Path() / "empty");
    int error = 0;
    const platform::UniqueFd empty = platform::OpenFileForReading(root.Path() / "empty", error);
    ASSERT_TRUE(empty);
    std::error_code mapError;
    EXPECT_FALSE(platform::FileMapping::MapWholeFile(empty.Get(), mapError).IsMapped());
    EXPECT_EQ(mapError, std::errc::invalid_argument);
    // The error from the empty file is still in mapError, so the next check also shows that it is
    // replaced.
    EXPECT_FALSE(platform::FileMapping::MapWholeFile(-1, mapError).IsMapped());
    EXPECT_EQ(mapError, std::errc::bad_file_descriptor);
}

// Progress comes after each piece with the bytes read so far; a file over the caller's limit is refused before it
// is read.
TEST(FileMapping, ReportsProgressPerPieceAndRefusesFilesOverTheLimit) {
    platform::testing::TestMachineRoot root;
    // Two full pieces and 5 bytes more, so there must be three reports, the last one for the short
    // rest.
    const std::size_t size = 2 * platform::FileMapping::kReadPieceSize + 5;
    std::ofstream(root.Path() / "data", std::ios::binary) << std::string(size, 'p');
    int error = 0;
    const platform::UniqueFd fd = platform::OpenFileForReading(root.Path() / "data", error);
    ASSERT_TRUE(fd);
    std::vector<std::uint64_t> reported;
    std::error_code mapError;
    const auto progress = [&](std::uint64_t bytes) { reported.push_back(bytes); };
    // The limit is inclusive: size - 1 refuses the file, and size further down accepts it.
    EXPECT_FALSE(platform::FileMapping::MapWholeFile(fd.Get(), mapError, progress, size - 1).IsMapped());
    EXPECT_EQ(mapError, std::errc::file_too_large);
    EXPECT_TRUE(reported.empty());

    EXPECT_TRUE(platform::FileMapping::MapWholeFile(fd.Get(), mapError, progress, size).IsMapped());
    const std::uint64_t piece = platform::FileMapping::kReadPieceSize;
    EXPECT_EQ(reported, (std::vector<std::uint64_t>{piece, 2 * piece, size}));
}

// The content is this process's own: a file cut short or rewritten after the read changes nothing read through it
// (and cannot fault a reader, as a view of the file would).
TEST(FileMapping, ContentStaysAsReadWhenTheFileChangesAfterwards) {
    platform::testing::TestMachineRoot root;
    const auto path = root.Path() / "data";
    std::ofstream(path, std::ios::binary) << std::string(3u << 20, 'a');
    int error = 0;
    const platform::UniqueFd fd = platform::OpenFileForReading(path, error);
    ASSERT_TRUE(fd);
    std::error_code mapError;
    const platform::FileMapping mapping = platform::FileMapping::MapWholeFile(fd.Get(), mapError);
    ASSERT_FALSE(mapError);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "b";
    ASSERT_EQ(mapping.Size(), 3u << 20);
    EXPECT_EQ(mapping.Data()[0], 'a');
    // The file now holds one byte, so this index, 3145727, lies far past its end.
    EXPECT_EQ(mapping.Data()[mapping.Size() - 1], 'a');
}

}  // namespace
}  // namespace file_mapping_test
