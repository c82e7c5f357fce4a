#include "platform/PeAuthenticode.h"

#include "ImageBytes.h"

namespace platform::authenticode {
namespace {

using detail::Read16;
using detail::Read32;

constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::size_t kChecksumInOptionalHeader = 64;
constexpr std::size_t kDataDirectoriesPe32 = 96;
constexpr std::size_t kDataDirectoriesPe32Plus = 112;
constexpr std::uint32_t kSecurityDirectoryIndex = 4;
constexpr std::uint16_t kCertificateRevision2 = 0x0200;
constexpr std::uint16_t kCertificateTypePkcsSignedData = 0x0002;
constexpr std::size_t kCertificateEntryHeader = 8;

}  // namespace

std::optional<PeLayout> ReadPeLayout(std::span<const std::uint8_t> image) {
    if (image.size() < 64 || image[0] != 'M' || image[1] != 'Z') return std::nullopt;
    const std::size_t ntHeaders = Read32(image, 0x3C);
    // Signature (4) + file header (20) + the optional header's magic.
    if (ntHeaders > image.size() || image.size() - ntHeaders < 26) return std::nullopt;
    if (image[ntHeaders] != 'P' || image[ntHeaders + 1] != 'E' || image[ntHeaders + 2] != 0 ||
        image[ntHeaders + 3] != 0) {
        return std::nullopt;
    }
    const std::size_t optionalHeaderSize = Read16(image, ntHeaders + 20);
    const std::size_t optionalHeader = ntHeaders + 24;
    const std::uint16_t magic = Read16(image, optionalHeader);
    std::size_t directories = 0;
    if (magic == kPe32Magic) {
        directories = kDataDirectoriesPe32;
    } else if (magic == kPe32PlusMagic) {
        directories = kDataDirectoriesPe32Plus;
    } else {
        return std::nullopt;
    }
    const std::size_t entry = optionalHeader + directories + kSecurityDirectoryIndex * 8;
    if (entry + 8 > optionalHeader + optionalHeaderSize || entry + 8 > image.size()) return std::nullopt;
    // NumberOfRvaAndSizes precedes the directories.
    if (Read32(image, optionalHeader + directories - 4) <= kSecurityDirectoryIndex) return std::nullopt;
    PeLayout layout;
    layout.checksumOffset = optionalHeader + kChecksumInOptionalHeader;
    layout.certificateEntryOffset = entry;
    layout.certificateTableOffset = Read32(image, entry);
    layout.certificateTableSize = Read32(image, entry + 4);
    if (layout.certificateTableOffset == 0 || layout.certificateTableSize == 0) {
        layout.certificateTableOffset = 0;
        layout.certificateTableSize = 0;
        return layout;
    }
    const std::uint64_t tableEnd =
        static_cast<std::uint64_t>(layout.certificateTableOffset) + layout.certificateTableSize;
    if (layout.certificateTableOffset < entry + 8 || tableEnd > image.size()) return std::nullopt;
    return layout;
}

std::vector<std::span<const std::uint8_t>> PeSignatureBlobs(std::span<const std::uint8_t> image,
                                                            const PeLayout& layout) {
    std::vector<std::span<const std::uint8_t>> blobs;
    if (layout.certificateTableSize == 0) return blobs;
    const auto table = image.subspan(layout.certificateTableOffset, layout.certificateTableSize);
    std::size_t at = 0;
    while (table.size() - at >= kCertificateEntryHeader) {
        const std::uint32_t length = Read32(table, at);
        if (length < kCertificateEntryHeader || length > table.size() - at) break;
        if (Read16(table, at + 4) == kCertificateRevision2 && Read16(table, at + 6) == kCertificateTypePkcsSignedData) {
            blobs.push_back(table.subspan(at + kCertificateEntryHeader, length - kCertificateEntryHeader));
        }
        // Entries are aligned to 8 bytes.
        const std::size_t next = (static_cast<std::size_t>(length) + 7) & ~std::size_t{7};
        if (next > table.size() - at) break;
        at += next;
    }
    return blobs;
}

std::vector<std::uint8_t> PeImageHash(std::span<const std::uint8_t> image, const PeLayout& layout,
                                      std::string_view digestName) {
    const std::size_t tableStart = layout.certificateTableSize != 0 ? layout.certificateTableOffset : image.size();
    const std::size_t tableEnd = tableStart + layout.certificateTableSize;
    return detail::DigestRanges(image,
                                {{0, layout.checksumOffset},
                                 {layout.checksumOffset + 4, layout.certificateEntryOffset},
                                 {layout.certificateEntryOffset + 8, tableStart},
                                 {tableEnd, image.size()}},
                                digestName);
}

}  // namespace platform::authenticode
