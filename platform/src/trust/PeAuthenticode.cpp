/*
 * Locates the Authenticode parts of a PE image and hashes the image without them. ReadPeLayout
 * checks the headers and yields file offsets of the checksum, the certificate directory entry and
 * the certificate table. The other functions take that layout on trust, so it must come from the
 * same image they are given. PeSignatureBlobs walks the table for PKCS signed data, and
 * PeHashRanges lists what the image digest covers. Returned blobs are views into the caller's
 * bytes, not copies.
 */
#include "platform/trust/PeAuthenticode.h"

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
// Directories are counted from zero and take 8 bytes each, so this one starts 32 bytes into the
// array.
constexpr std::uint32_t kSecurityDirectoryIndex = 4;
constexpr std::uint16_t kCertificateRevision2 = 0x0200;
constexpr std::uint16_t kCertificateTypePkcsSignedData = 0x0002;
constexpr std::size_t kCertificateEntryHeader = 8;

}  // namespace

std::optional<std::uint32_t> PeHeadersOffset(std::span<const std::uint8_t> dosHeader) {
    if (dosHeader.size() < kPeDosHeaderSize || dosHeader[0] != 'M' || dosHeader[1] != 'Z') return std::nullopt;
    return Read32(dosHeader, 0x3C);
}

std::optional<PeLayout> ReadPeLayout(std::span<const std::uint8_t> image) {
    const auto ntHeaders = PeHeadersOffset(image);
    // An offset equal to the size passes and gives empty headers, which the overload below rejects
    // as too short.
    if (!ntHeaders || *ntHeaders > image.size()) return std::nullopt;
    return ReadPeLayout(image.first(kPeDosHeaderSize), image.subspan(*ntHeaders), image.size());
}

std::optional<PeLayout> ReadPeLayout(std::span<const std::uint8_t> dosHeader, std::span<const std::uint8_t> headers,
                                     std::uint64_t fileSize) {
    const auto ntHeaders = PeHeadersOffset(dosHeader);
    if (!ntHeaders || *ntHeaders > fileSize) return std::nullopt;
    // Signature (4) + file header (20) + the optional header's magic. Offsets below are within `headers`.
    if (headers.size() < 26) return std::nullopt;
    if (headers[0] != 'P' || headers[1] != 'E' || headers[2] != 0 || headers[3] != 0) return std::nullopt;
    const std::size_t optionalHeaderSize = Read16(headers, 20);
    const std::size_t optionalHeader = 24;
    const std::uint16_t magic = Read16(headers, optionalHeader);
    std::size_t directories = 0;
    if (magic == kPe32Magic) {
        directories = kDataDirectoriesPe32;
    } else if (magic == kPe32PlusMagic) {
        directories = kDataDirectoriesPe32Plus;
    } else {
        return std::nullopt;
    }
    // For PE32 this is 24 + 96 + 32 = 152, for PE32+ 24 + 112 + 32 = 168.
    const std::size_t entry = optionalHeader + directories + kSecurityDirectoryIndex * 8;
    // The entry must fit both the declared optional header and the bytes at hand, so PE32 needs a
    // declared size of at least 136. This also covers the directory count read next, which lies
    // before the entry.
    if (entry + 8 > optionalHeader + optionalHeaderSize || entry + 8 > headers.size()) return std::nullopt;
    // NumberOfRvaAndSizes precedes the directories.
    if (Read32(headers, optionalHeader + directories - 4) <= kSecurityDirectoryIndex) return std::nullopt;
    PeLayout layout;
    layout.checksumOffset = *ntHeaders + optionalHeader + kChecksumInOptionalHeader;
    layout.certificateEntryOffset = *ntHeaders + entry;
    layout.certificateTableOffset = Read32(headers, entry);
    layout.certificateTableSize = Read32(headers, entry + 4);
    // Either field being zero means unsigned. Both are cleared because the functions below test
    // only the size.
    if (layout.certificateTableOffset == 0 || layout.certificateTableSize == 0) {
        layout.certificateTableOffset = 0;
        layout.certificateTableSize = 0;
        return layout;
    }
    const std::uint64_t tableEnd =
        static_cast<std::uint64_t>(layout.certificateTableOffset) + layout.certificateTableSize;
    // The table has to start after its directory entry and end within the file. This keeps the
    // ranges of PeHashRanges in ascending order without overlap.
    if (layout.certificateTableOffset < layout.certificateEntryOffset + 8 || tableEnd > fileSize) return std::nullopt;
    return layout;
}

std::vector<std::span<const std::uint8_t>> PeSignatureBlobs(std::span<const std::uint8_t> image,
                                                            const PeLayout& layout) {
    if (layout.certificateTableSize == 0) return {};
    return PeTableSignatureBlobs(image.subspan(layout.certificateTableOffset, layout.certificateTableSize));
}

std::vector<std::span<const std::uint8_t>> PeTableSignatureBlobs(std::span<const std::uint8_t> table) {
    std::vector<std::span<const std::uint8_t>> blobs;
    std::size_t at = 0;
    while (table.size() - at >= kCertificateEntryHeader) {
        const std::uint32_t length = Read32(table, at);
        // The length includes the 8-byte header. A smaller one would make the subtraction below
        // wrap, and zero would never advance the loop; blobs found so far are still returned.
        if (length < kCertificateEntryHeader || length > table.size() - at) break;
        if (Read16(table, at + 4) == kCertificateRevision2 && Read16(table, at + 6) == kCertificateTypePkcsSignedData) {
            blobs.push_back(table.subspan(at + kCertificateEntryHeader, length - kCertificateEntryHeader));
        }
        // Entries are aligned to 8 bytes.
        const std::size_t next = (static_cast<std::size_t>(length) + 7) & ~std::size_t{7};
        // A last entry may lack its padding: with length 13 and 13 bytes left, `next` is 16, so
        // the walk ends after its blob was taken. Stopping here also keeps `table.size() - at`
        // from wrapping.
        if (next > table.size() - at) break;
        at += next;
    }
    return blobs;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> PeHashRanges(const PeLayout& layout, std::uint64_t fileSize) {
    const std::uint64_t tableStart = layout.certificateTableSize != 0 ? layout.certificateTableOffset : fileSize;
    const std::uint64_t tableEnd = tableStart + layout.certificateTableSize;
    // Signing changes the checksum, the directory entry and the table, so these are left out. With
    // the checksum at 216, the entry at 280 and a table from 5000 to the end at 6000, the ranges
    // are 0-216, 220-280, 288-5000 and an empty one. Without a table the third range runs to the
    // end of the file. Data behind a table is hashed as the fourth.
    return {{0, layout.checksumOffset},
            {layout.checksumOffset + 4, layout.certificateEntryOffset},
            {layout.certificateEntryOffset + 8, tableStart},
            {tableEnd, fileSize}};
}

std::vector<std::uint8_t> PeImageHash(std::span<const std::uint8_t> image, const PeLayout& layout,
                                      std::string_view digestName) {
    return detail::DigestRanges(image, PeHashRanges(layout, image.size()), digestName);
}

}  // namespace platform::authenticode
