#pragma once
// AppxBlockMap.xml: every payload file of a package with its size and the digest of each 64 KiB block of its
// uncompressed content. Deployment checks every byte it writes against it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::appx {

inline constexpr std::size_t kBlockSize = 64 * 1024;

struct BlockMapFile {
    std::string name;                                 // with '/' separators, as the zip entry is named
    std::uint64_t size = 0;
    std::vector<std::vector<std::uint8_t>> blocks;    // one digest per block
};

struct BlockMap {
    std::string digestName;                           // "SHA256", "SHA384" or "SHA512"
    std::vector<BlockMapFile> files;
    const BlockMapFile* Find(std::string_view name) const;
};

// Nothing (and `why`) for a block map that is malformed, names a file twice, or whose block count or digest sizes
// do not fit its files.
std::optional<BlockMap> ReadBlockMap(std::span<const std::uint8_t> document, std::string* why = nullptr);

// Whether the document is a content-types list ("Types" with Default and Override entries).
bool IsContentTypesDocument(std::span<const std::uint8_t> document);

}  // namespace platform::appx
