#include "QDXInstaller/src/Setup/CCvCabExtractor.h"
#include "QDXInstaller/tests/Setup/CabinetBuilder.h"
#include "QDXInstaller/tests/Setup/MemorySink.h"
#include "core_tech/cabinet.h"
#include "core_tech/cabinet_decode_thread.h"
#include "core_tech/cabinet_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace cabinet_block_decode_test {
namespace {

namespace ct = core_tech::v1;
using setup_cabinet_builder::BuildMszip;
using setup_cabinet_builder::Entry;
using setup_cabinet_builder::MszipOptions;

constexpr std::size_t kFrame = 32768;
// A data block header: checksum, packed size, decoded size; its data follows.
constexpr std::size_t kBlockHeaderSize = 8;

// Text that compresses and repeats its phrases across blocks, so that a block compressed against the one before it
// does refer back into it.
std::string Text(std::size_t size, std::uint32_t seed) {
    static const char* const kWords[] = {"cabinet ", "folder ", "block ", "deflate ", "window ", "setup ", "payload "};
    std::string text;
    while (text.size() < size) {
        seed = seed * 1103515245u + 12345u;
        text += kWords[(seed >> 16) % 7];
    }
    text.resize(size);
    return text;
}

// A first file over several blocks (published in parts before a later block can fail), small ones, an empty one and
// one ending inside the last block.
std::vector<Entry> Files() {
    return {{"big.bin", Text(5 * kFrame + 1000, 1)},
            {"sub\\small.txt", Text(300, 2)},
            {"empty.txt", ""},
            {"middle.bin", Text(2 * kFrame, 3)},
            {"last.txt", Text(7000, 4)}};
}

using Memory = setup_test_support::MemorySink;

using Outcome = std::vector<std::pair<int, std::string>>;

// Each file's FDIERROR number and bytes, decoded one after another by libmspack alone; empty when it does not open.
Outcome DecodeDirectly(const std::vector<std::uint8_t>& cabinet) {
    ct::cabinet_decoder decoder;
    if (decoder.open(ct::get_cabinet_api(), ct::cabinet_source::from_memory(cabinet)) != 0) return {};
    Outcome outcome;
    for (std::size_t index = 0; index < decoder.files().size(); ++index) {
        Memory memory;
        const int result = decoder.extract(index, memory);
        outcome.emplace_back(result, result == 0 ? memory.bytes : std::string());
    }
    return outcome;
}

// The same as the setup extractor takes it: its blocks inflated on the decoding thread where they stand alone,
// handed over through the extractor's small pool of buffers.
Outcome DecodeOnThread(const std::vector<std::uint8_t>& cabinet) {
    ct::cabinet_decoder decoder;
    if (decoder.open(ct::get_cabinet_api(), ct::cabinet_source::from_memory(cabinet)) != 0) return {};
    ct::cabinet_decode_thread decoding(decoder, cabinet, CCvCabExtractor::kDecodedBytesInFlight);
    EXPECT_TRUE(decoding.start());
    Outcome outcome;
    for (std::size_t index = 0; index < decoder.files().size(); ++index) {
        Memory memory;
        const int result = decoding.extract(index, memory);
        outcome.emplace_back(result, result == 0 ? memory.bytes : std::string());
    }
    return outcome;
}

// The offset of block `index`'s header in a BuildMszip cabinet.
std::size_t BlockHeaderAt(const std::vector<std::uint8_t>& cabinet, std::size_t index) {
    ct::cabinet_decoder decoder;
    std::vector<ct::cabinet_block> blocks;
    std::vector<std::uint64_t> offsets;
    std::uint64_t total = 0;
    if (decoder.open(ct::get_cabinet_api(), ct::cabinet_source::from_memory(cabinet)) != 0 ||
        !decoder.mszip_blocks(blocks, offsets, total) || index >= blocks.size()) {
        ADD_FAILURE() << "no block " << index;
        return 0;
    }
    return static_cast<std::size_t>(blocks[index].header);
}

std::vector<std::uint8_t> Damaged(std::vector<std::uint8_t> cabinet, std::size_t block, std::size_t skip,
                                  std::size_t count) {
    const std::size_t at = BlockHeaderAt(cabinet, block) + skip;
    for (std::size_t i = at; i < at + count && i < cabinet.size(); ++i) cabinet[i] ^= 0x5A;
    return cabinet;
}

struct DecodeCase {
    const char* label;
    std::vector<std::uint8_t> cabinet;
    bool decodes;  // whether every file decodes
};

std::vector<DecodeCase> DecodeCases() {
    const std::vector<Entry> files = Files();
    const std::vector<std::uint8_t> plain = BuildMszip(files);
    std::vector<std::uint8_t> truncated = plain;
    truncated.resize(truncated.size() * 2 / 3);
    return {
        {"blocksStandAlone", plain, true},
        {"blocksReferBack", BuildMszip(files, MszipOptions{true, true, 0}), true},
        {"noChecksums", BuildMszip(files, MszipOptions{false, false, 0}), true},
        // Bytes of the folder after the last file, more than the pool holds.
        {"folderPastTheFiles", BuildMszip(files, MszipOptions{false, true, 24 * kFrame}), true},
        {"corruptDataInTheFourthBlock", Damaged(plain, 3, kBlockHeaderSize + 40, 16), false},
        {"wrongChecksumOfTheThirdBlock", Damaged(plain, 2, 0, 1), false},
        {"wrongSizeOfTheSecondBlock", Damaged(plain, 1, 6, 1), false},
        {"corruptReferringBack", Damaged(BuildMszip(files, MszipOptions{true, true, 0}), 4, kBlockHeaderSize + 30, 8),
         false},
        {"truncated", truncated, false},
    };
}

class CabinetBlockDecode : public ::testing::TestWithParam<DecodeCase> {};

// Whatever the blocks hold, the reader gets per file the bytes and FDIERROR numbers of libmspack's decoding alone.
TEST_P(CabinetBlockDecode, GivesWhatTheDecodingOneAfterAnotherGives) {
    const DecodeCase& test = GetParam();
    const Outcome direct = DecodeDirectly(test.cabinet);
    ASSERT_FALSE(direct.empty());
    bool all = true;
    for (const auto& [result, bytes] : direct) all = all && result == 0;
    EXPECT_EQ(all, test.decodes);
    if (test.decodes) {
        const std::vector<Entry> files = Files();
        for (std::size_t index = 0; index < files.size(); ++index) {
            EXPECT_EQ(direct[index].second, files[index].content) << index;
        }
    }
    EXPECT_EQ(DecodeOnThread(test.cabinet), direct);
}

INSTANTIATE_TEST_SUITE_P(Table, CabinetBlockDecode, ::testing::ValuesIn(DecodeCases()),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) {
                             return std::string(info.param.label);
                         });

// Which blocks the inflater takes alone: it is what sends the decoding to two threads, so a fault here would only
// show as lost speed behind the fallback.
TEST(MszipBlockInflater, TakesTheBlocksThatStandAloneAndNoOther) {
    const std::vector<Entry> files = Files();
    std::string content;
    for (const Entry& entry : files) content += entry.content;
    struct Expectation {
        const char* label;
        std::vector<std::uint8_t> cabinet;
        std::vector<bool> inflates;
    };
    const std::vector<std::uint8_t> plain = BuildMszip(files);
    const std::vector<Expectation> expectations = {
        {"standAlone", plain, std::vector<bool>(8, true)},
        {"noChecksums", BuildMszip(files, MszipOptions{false, false, 0}), std::vector<bool>(8, true)},
        {"referBack", BuildMszip(files, MszipOptions{true, true, 0}),
         {true, false, false, false, false, false, false, false}},
        {"wrongChecksum", Damaged(plain, 2, 0, 1), {true, true, false, true, true, true, true, true}},
    };
    for (const Expectation& expectation : expectations) {
        SCOPED_TRACE(expectation.label);
        ct::cabinet_decoder decoder;
        ASSERT_EQ(decoder.open(ct::get_cabinet_api(), ct::cabinet_source::from_memory(expectation.cabinet)), 0);
        std::vector<ct::cabinet_block> blocks;
        std::vector<std::uint64_t> offsets;
        std::uint64_t total = 0;
        ASSERT_TRUE(decoder.mszip_blocks(blocks, offsets, total));
        ASSERT_EQ(blocks.size(), expectation.inflates.size());
        EXPECT_EQ(total, content.size());
        EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 5 * kFrame + 1000, 5 * kFrame + 1300, 5 * kFrame + 1300,
                                                        7 * kFrame + 1300}));
        ct::mszip_block_inflater inflater;
        for (std::size_t index = 0; index < blocks.size(); ++index) {
            std::vector<std::uint8_t> out(blocks[index].size);
            const bool inflated = inflater.inflate(expectation.cabinet, blocks[index], out.data());
            EXPECT_EQ(inflated, expectation.inflates[index]) << "block " << index;
            if (inflated) {
                EXPECT_EQ(std::string(out.begin(), out.end()), content.substr(blocks[index].output, out.size()))
                    << "block " << index;
            }
        }
    }
}

// Only a cabinet from memory whose one folder is MSZIP, with its files one after another, is split into blocks.
TEST(MszipBlocks, AreOnlyTakenFromAnMszipFolder) {
    const std::vector<std::uint8_t> stored = setup_cabinet_builder::Build({{"a.txt", "abc"}});
    ct::cabinet_decoder decoder;
    ASSERT_EQ(decoder.open(ct::get_cabinet_api(), ct::cabinet_source::from_memory(stored)), 0);
    std::vector<ct::cabinet_block> blocks;
    std::vector<std::uint64_t> offsets;
    std::uint64_t total = 0;
    EXPECT_FALSE(decoder.mszip_blocks(blocks, offsets, total));
    EXPECT_TRUE(blocks.empty());
}

}  // namespace
}  // namespace cabinet_block_decode_test
