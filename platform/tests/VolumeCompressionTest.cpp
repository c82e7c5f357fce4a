/*
 * Tests opening files for compression, reading and switching their compressed attribute, and the
 * probe read, on real files under a TestMachineRoot. Error numbers come back through the
 * out-parameter or the return value, with 0 for success.
 */
#include "platform/volume/VolumeCompression.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "platform/testing/TestMachineRoot.h"

namespace platform {
namespace {

TEST(VolumeCompression, AttributeRoundTripsWhereTheVolumeKeepsIt) {
    testing::TestMachineRoot machine;
    const auto file = machine.Path() / "a.etl";
    { std::ofstream(file) << "data"; }
    std::uint32_t error = 0;
    UniqueFd fd = OpenForCompression(file, error);
    ASSERT_GE(fd.Get(), 0) << error;
    // Starts true, so the false expected below must come from the query.
    bool compressed = true;
    const std::uint32_t query = QueryCompressedAttribute(fd.Get(), compressed);
    // Support depends on the file system the tests run on. Only this code skips; another nonzero
    // result fails the assertion below.
    if (query == kErrorInvalidFunction) GTEST_SKIP() << "the volume keeps no compression attribute";
    ASSERT_EQ(query, 0u);
    EXPECT_FALSE(compressed);
    ASSERT_EQ(SetCompressedAttribute(fd.Get(), true), 0u);
    ASSERT_EQ(QueryCompressedAttribute(fd.Get(), compressed), 0u);
    EXPECT_TRUE(compressed);
    ASSERT_EQ(SetCompressedAttribute(fd.Get(), false), 0u);
    ASSERT_EQ(QueryCompressedAttribute(fd.Get(), compressed), 0u);
    EXPECT_FALSE(compressed);
}

TEST(VolumeCompression, LinksFifosAndMissingPathsAreNotOpened) {
    testing::TestMachineRoot machine;
    const auto target = machine.Path() / "target";
    { std::ofstream(target) << "x"; }
    // The link's target exists, so a refusal is due to the link itself and not to a missing file.
    std::filesystem::create_symlink(target, machine.Path() / "link");
    // The FIFO has no writer, and a plain blocking open for reading would hang here, so the
    // refusal must come without waiting.
    ASSERT_EQ(::mkfifo((machine.Path() / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::uint32_t error;
    } cases[] = {{"link", kErrorCantResolveFilename}, {"fifo", kErrorInvalidFunction}, {"missing", 2}};
    for (const auto& c : cases) {
        std::uint32_t error = 0;
        EXPECT_LT(OpenForCompression(machine.Path() / c.name, error).Get(), 0) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(VolumeCompression, ProbeReadsSucceedOnPlainFiles) {
    testing::TestMachineRoot machine;
    const auto empty = machine.Path() / "empty";
    { std::ofstream(empty) << ""; }
    std::uint32_t error = 0;
    UniqueFd fd = OpenForCompression(empty, error);
    ASSERT_GE(fd.Get(), 0);
    // An empty file yields no byte; reaching its end still counts as success, whichever way the
    // flag is set.
    EXPECT_EQ(ReadProbeByte(fd.Get(), false), 0u);
    EXPECT_EQ(ReadProbeByte(fd.Get(), true), 0u);
}

}  // namespace
}  // namespace platform
