// Any bytes as each of the package XML documents: package manifest, bundle manifest, block map and content types.
// Beyond "no crash": whatever a reader accepts is an identity that follows the package grammar, and a block map
// has exactly one digest per 64 KiB block of each file's size, of its method's length.
#include "platform/appx/AppxBlockMap.h"
#include "platform/appx/AppxBundleManifest.h"
#include "platform/appx/AppxPackageManifest.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace appx = platform::appx;
    const std::span<const std::uint8_t> document(data, size);
    if (const auto manifest = appx::ReadPackageManifest(document)) {
        if (!manifest->identity.IsValid() || manifest->identity.resourceId == "~") std::abort();
        (void)manifest->identity.FullName();
    }
    if (const auto bundle = appx::ReadBundleManifest(document)) {
        if (!bundle->identity.IsValid() || bundle->packages.empty()) std::abort();
    }
    if (const auto map = appx::ReadBlockMap(document)) {
        const std::size_t digestSize = map->digestName == "SHA256" ? 32 : map->digestName == "SHA384" ? 48 : 64;
        for (const appx::BlockMapFile& file : map->files) {
            if (file.blocks.size() != (file.size + appx::kBlockSize - 1) / appx::kBlockSize) std::abort();
            for (const auto& block : file.blocks) {
                if (block.size() != digestSize) std::abort();
            }
        }
    }
    (void)appx::IsContentTypesDocument(document);
    return 0;
}
