#include "platform/PeAuthenticode.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace platform::authenticode {
namespace {

constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::size_t kChecksumInOptionalHeader = 64;
constexpr std::size_t kDataDirectoriesPe32 = 96;
constexpr std::size_t kDataDirectoriesPe32Plus = 112;
constexpr std::uint32_t kSecurityDirectoryIndex = 4;
constexpr std::uint16_t kCertificateRevision2 = 0x0200;
constexpr std::uint16_t kCertificateTypePkcsSignedData = 0x0002;
constexpr std::size_t kCertificateEntryHeader = 8;

std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t Read32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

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
    const EVP_MD* md = EVP_get_digestbyname(std::string(digestName).c_str());
    if (md == nullptr) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) return {};

    const std::size_t tableStart = layout.certificateTableSize != 0 ? layout.certificateTableOffset : image.size();
    const std::size_t tableEnd = tableStart + layout.certificateTableSize;
    const auto feed = [&](std::size_t from, std::size_t to) {
        return to <= from || EVP_DigestUpdate(context.get(), image.data() + from, to - from) == 1;
    };
    const bool fed = feed(0, layout.checksumOffset) &&
                     feed(layout.checksumOffset + 4, layout.certificateEntryOffset) &&
                     feed(layout.certificateEntryOffset + 8, tableStart) && feed(tableEnd, image.size());
    std::vector<std::uint8_t> digest(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    if (!fed || EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return {};
    digest.resize(length);
    return digest;
}

}  // namespace platform::authenticode
