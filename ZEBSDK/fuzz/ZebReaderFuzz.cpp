// Feeds arbitrary bytes to the archive reader. The signature check is skipped here so that the reader's
// parsing behind it is reached; production loading always verifies with the built-in key.

#include "ZEBSDK/ZEBFile.h"
#include "ZEBSDK/ZEBLoader.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Orlix::Internal::v2;
    const ZebSignatureCheck acceptAll = [](const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t,
                                           const std::uint8_t*) { return true; };
    ZEBFile archive;
    if (!LoadZEBBuffer(data, size, L"fuzz.zeb", archive, acceptAll)) return 0;
    // Read every entry so that a pointer outside the archive's memory shows up.
    volatile std::uint8_t sink = 0;
    for (auto it = archive.FilesBegin(); it != archive.FilesEnd(); ++it) {
        for (std::uint32_t i = 0; i < it->second.size; ++i) sink = sink ^ it->second.data[i];
        const std::uint8_t* found = nullptr;
        std::uint32_t foundSize = 0;
        archive.GetFile(it->first.ToWide(), found, foundSize);
    }
    for (auto it = archive.StringsBegin(); it != archive.StringsEnd(); ++it) {
        std::wstring value;
        archive.GetString(it->first.ToWide(), value);
    }
    (void)sink;
    return 0;
}
