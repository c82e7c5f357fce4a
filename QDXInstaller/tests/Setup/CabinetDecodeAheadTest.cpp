#include "QDXInstaller/src/Setup/CCvCabExtractor.h"
#include "QDXInstaller/src/Setup/CabinetDecodeAhead.h"
#include "QDXInstaller/tests/Setup/CabinetBuilder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace cabinet_decode_ahead_test {
namespace {

namespace fs = std::filesystem;
using setup_cabinet_builder::Build;

constexpr int kUserAbort = 11;

std::vector<std::uint8_t> StandinCabinet() {
    std::ifstream in(QDX_SETUP_STANDIN_CAB, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file below `folder` with its content and mode, by relative path.
std::map<std::string, std::pair<std::string, unsigned>> Tree(const fs::path& folder) {
    std::map<std::string, std::pair<std::string, unsigned>> tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        struct stat info {};
        EXPECT_EQ(::stat(entry.path().c_str(), &info), 0);
        tree[fs::relative(entry.path(), folder).string()] = {
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), info.st_mode & 07777u};
    }
    return tree;
}

TEST(CabinetDecodeAhead, DecodesEveryFileInArchiveOrderIntoMemory) {
    const std::vector<std::uint8_t> cabinet =
        Build({{"first.txt", "one"}, {"sub\\second.txt", "the second file"}, {"empty.txt", ""}});
    const auto ahead = CabinetDecodeAhead::Start(cabinet, 1024);
    ASSERT_NE(ahead, nullptr);
    EXPECT_TRUE(ahead->Decodes(cabinet));
    ASSERT_EQ(ahead->Decoder().files().size(), 3u);
    const char* const expected[] = {"one", "the second file", ""};
    for (std::size_t index = 0; index < 3; ++index) {
        const CabinetDecodeAhead::Decoded decoded = ahead->WaitFor(index);
        EXPECT_TRUE(decoded.complete) << index;
        EXPECT_EQ(decoded.result, 0) << index;
        EXPECT_EQ(std::string(decoded.bytes.begin(), decoded.bytes.end()), expected[index]) << index;
    }
    EXPECT_EQ(ahead->WaitFor(3).result, kUserAbort);  // no such file
}

struct RefusalCase {
    const char* label;
    std::vector<std::uint8_t> bytes;
    std::size_t budget;
};

class CabinetDecodeAheadRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Nothing is taken ahead that the caller could not decode itself the usual way: bytes that are no cabinet, and a
// cabinet whose files announce more than the budget (a hostile directory cannot make it allocate).
TEST_P(CabinetDecodeAheadRefusals, LeaveTheDecodingToTheCaller) {
    EXPECT_EQ(CabinetDecodeAhead::Start(GetParam().bytes, GetParam().budget), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CabinetDecodeAheadRefusals,
    ::testing::Values(RefusalCase{"notACabinet", std::vector<std::uint8_t>(100, 'x'), 1024},
                      RefusalCase{"empty", {}, 1024},
                      RefusalCase{"overBudget", Build({{"a.txt", std::string(600, 'a')}, {"b.txt", std::string(600, 'b')}}),
                                  1000}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.label); });

TEST(CabinetDecodeAhead, AfterStopTheFilesNotYetDecodedAreAborted) {
    std::vector<setup_cabinet_builder::Entry> entries;
    for (int i = 0; i < 200; ++i) entries.push_back({"file" + std::to_string(i), std::string(100, 'x')});
    const std::vector<std::uint8_t> cabinet = Build(entries);
    // The decoding runs from Start on, so on a loaded machine it may finish all files before the stop comes: the stop
    // must cut it short in at least one of many tries, and the files after an aborted one are aborted too.
    bool cutShort = false;
    for (int attempt = 0; attempt < 50 && !cutShort; ++attempt) {
        const auto ahead = CabinetDecodeAhead::Start(cabinet, 1 << 20);
        ASSERT_NE(ahead, nullptr);
        ahead->Stop();
        int firstAborted = -1;
        for (int index = 0; index < 200; ++index) {
            const int result = ahead->WaitFor(static_cast<std::size_t>(index)).result;
            if (firstAborted < 0 && result == kUserAbort) firstAborted = index;
            if (firstAborted >= 0) {
                EXPECT_EQ(result, kUserAbort) << "file " << index << " after " << firstAborted;
            }
        }
        cutShort = firstAborted >= 0;
    }
    EXPECT_TRUE(cutShort) << "the stop never ended the decoding early";
}

// The files written from the decoding ahead are the ones a direct decode writes: names, contents and modes (the
// program list read from memory too).
TEST(CabExtractorDecodedAhead, WritesTheSameTreeAsADirectDecode) {
    platform::testing::TestMachineRoot root;
    const std::vector<std::uint8_t> cabinet = StandinCabinet();
    ASSERT_FALSE(cabinet.empty());
    std::map<std::string, std::pair<std::string, unsigned>> trees[2];
    for (const bool ahead : {false, true}) {
        const fs::path folder = root.Path() / (ahead ? "ahead" : "direct");
        fs::create_directories(folder);
        int error = 0;
        const platform::UniqueFd folderFd = platform::OpenFolderNoFollow(folder, error);
        ASSERT_TRUE(folderFd);
        CCvCabExtractor extractor;
        extractor.SetProgramListName("programs.list");
        ASSERT_TRUE(extractor.Create());
        if (ahead) extractor.DecodeAhead(cabinet);
        ASSERT_TRUE(extractor.Copy(cabinet, folderFd.Get(), L"standin.cab")) << extractor.GetType();
        trees[ahead ? 1 : 0] = Tree(folder);
    }
    EXPECT_FALSE(trees[0].empty());
    EXPECT_EQ(trees[0], trees[1]);
    EXPECT_EQ(trees[1]["install"].second, 0755u);
}

std::uint32_t ReadLittleEndian(const std::vector<std::uint8_t>& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes.at(at + static_cast<std::size_t>(i));
    return value;
}

// Where the deflate data of the first folder's middle block starts (after its "CK" mark), walked from the headers.
// Bytes flipped anywhere else may sit in a stored block without a checksum, which no decoder can tell from good data.
std::size_t MiddleBlockDeflateStart(const std::vector<std::uint8_t>& cabinet) {
    constexpr std::size_t kHeaderBytes = 36;
    const std::uint32_t flags = ReadLittleEndian(cabinet, 30, 2);
    std::size_t folderAt = kHeaderBytes;
    std::size_t dataReserve = 0;
    if ((flags & 0x0004u) != 0) {
        folderAt += 4 + ReadLittleEndian(cabinet, kHeaderBytes, 2);
        dataReserve = ReadLittleEndian(cabinet, kHeaderBytes + 3, 1);
    }
    std::size_t blockAt = ReadLittleEndian(cabinet, folderAt, 4);
    const std::uint32_t blocks = ReadLittleEndian(cabinet, folderAt + 4, 2);
    for (std::uint32_t block = 0; block < blocks / 2; ++block) {
        blockAt += 8 + dataReserve + ReadLittleEndian(cabinet, blockAt + 4, 2);
    }
    return blockAt + 8 + dataReserve + 2;
}

// A file that decodes wrongly ahead fails the copy as it would directly, with the same error.
TEST(CabExtractorDecodedAheadFailure, ACorruptBlockFailsLikeADirectDecode) {
    platform::testing::TestMachineRoot root;
    std::vector<std::uint8_t> cabinet = StandinCabinet();
    ASSERT_GT(cabinet.size(), 400u);
    ASSERT_EQ(ReadLittleEndian(cabinet, 0, 4), 0x4643534Du) << "not a cabinet";
    ASSERT_EQ(ReadLittleEndian(cabinet, 30, 2) & 0x0003u, 0u) << "a cabinet of a set";
    // A reserved deflate block type (final bit set, type 11) in the middle of the folder: every decoder refuses it.
    const std::size_t at = MiddleBlockDeflateStart(cabinet);
    ASSERT_LT(at, cabinet.size());
    ASSERT_EQ(cabinet[at - 2], 'C');
    ASSERT_EQ(cabinet[at - 1], 'K');
    cabinet[at] = 0xFF;
    int errors[2] = {0, 0};
    for (const bool ahead : {false, true}) {
        const fs::path folder = root.Path() / (ahead ? "ahead" : "direct");
        fs::create_directories(folder);
        int error = 0;
        const platform::UniqueFd folderFd = platform::OpenFolderNoFollow(folder, error);
        CCvCabExtractor extractor;
        ASSERT_TRUE(extractor.Create());
        if (ahead) extractor.DecodeAhead(cabinet);
        EXPECT_FALSE(extractor.Copy(cabinet, folderFd.Get(), L"corrupt.cab"));
        errors[ahead ? 1 : 0] = extractor.GetType();
    }
    EXPECT_NE(errors[0], 0);
    EXPECT_EQ(errors[0], errors[1]);
}

}  // namespace
}  // namespace cabinet_decode_ahead_test
