// The setup program's cabinet extractor on arbitrary bytes: whatever the cabinet says, nothing is written outside
// the destination folder and nothing crashes.
#include "QDXInstaller/src/Setup/CCvCabExtractor.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/testing/FuzzMachineRoot.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>

namespace setup_cabinet_fuzz {
namespace {

namespace fs = std::filesystem;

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
    return 0;
}
