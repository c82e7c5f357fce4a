// The setup program's cabinet extractor on arbitrary bytes: whatever the cabinet says, nothing is written outside
// the destination folder and nothing crashes; and decoded on the extractor's thread (its blocks inflated apart where
// they allow it) each file gets the bytes and result libmspack alone gives it.
#include "QDXInstaller/src/Setup/CCvCabExtractor.h"
#include "QDXInstaller/tests/Setup/MemorySink.h"
#include "core_tech/cabinet.h"
#include "core_tech/cabinet_decode_thread.h"
#include "core_tech/cabinet_decoder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/testing/FuzzMachineRoot.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace setup_cabinet_fuzz {
namespace {

namespace fs = std::filesystem;

namespace ct = core_tech::v1;

using Memory = setup_test_support::MemorySink;

void DecodeOnThreadAsLibmspackDoes(std::span<const std::uint8_t> cabinet) {
    ct::cabinet_decoder threaded;
    if (threaded.open(ct::get_cabinet_api(), ct::cabinet_source::from_memory(cabinet)) != 0) return;
    ct::cabinet_decode_thread decoding(threaded, cabinet, CCvCabExtractor::kDecodedBytesInFlight);
    if (!decoding.start()) std::abort();
    ct::cabinet_decoder direct;
    if (direct.open(ct::get_cabinet_api(), ct::cabinet_source::from_memory(cabinet)) != 0) std::abort();
    // A block that refers back past the bytes decoded before it (before the folder's start, or past a short block)
    // gets them from what libmspack's window held before: two decoders may give different ones. The bytes are
    // compared where they are defined: the blocks split, and the first inflates alone.
    bool defined = false;
    std::vector<ct::cabinet_block> blocks;
    std::vector<std::uint64_t> offsets;
    std::uint64_t total = 0;
    if (direct.mszip_blocks(blocks, offsets, total)) {
        std::vector<std::uint8_t> first(blocks.front().size);
        defined = ct::mszip_block_inflater().inflate(cabinet, blocks.front(), first.data());
    }
    for (std::size_t index = 0; index < direct.files().size(); ++index) {
        Memory memory;
        const int expected = direct.extract(index, memory);
        Memory taken;
        const int result = decoding.extract(index, taken);
        if (result != expected || (expected == 0 && defined && taken.bytes != memory.bytes)) std::abort();
    }
}

std::size_t CountEntries(const fs::path& folder) {
    std::error_code error;
    std::size_t count = 0;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++count;
    return count;
}

}  // namespace
}  // namespace setup_cabinet_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fs = std::filesystem;
    const fs::path& root = platform::testing::FuzzMachineRoot::Path();
    platform::testing::FuzzMachineRoot::ClearInputs();
    const fs::path cabinet = platform::testing::FuzzMachineRoot::Write("input.cab", std::span<const std::uint8_t>(data, size));
    const fs::path destination = root / "destination" / "inner";
    std::error_code error;
    fs::remove_all(root / "destination", error);
    fs::create_directories(destination, error);
    const std::size_t outside = setup_cabinet_fuzz::CountEntries(root) - setup_cabinet_fuzz::CountEntries(destination);
    int openError = 0;
    const platform::UniqueFd cabinetFd = platform::OpenFileForReading(cabinet, openError);
    const platform::UniqueFd folderFd = platform::OpenFolderNoFollow(destination, openError);
    if (!cabinetFd || !folderFd) std::abort();
    CCvCabExtractor extractor;
    extractor.SetProgramListName("programs.list");
    if (!extractor.Create()) std::abort();
    extractor.Copy(cabinetFd.Get(), folderFd.Get(), cabinet.wstring());
    // Everything new lies below the destination.
    if (setup_cabinet_fuzz::CountEntries(root) - setup_cabinet_fuzz::CountEntries(destination) != outside) std::abort();
    setup_cabinet_fuzz::DecodeOnThreadAsLibmspackDoes(std::span<const std::uint8_t>(data, size));
    return 0;
}
