#pragma once
// Authenticode signatures embedded in PE images: where they sit and the image hash they sign.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::authenticode {

// Offsets of the parts of a PE image that its Authenticode hash leaves out.
struct PeLayout {
    std::size_t checksumOffset = 0;              // the optional header's CheckSum field (4 bytes)
    std::size_t certificateEntryOffset = 0;      // the security data-directory entry (8 bytes)
    std::uint32_t certificateTableOffset = 0;    // file offset of the attribute-certificate table, 0 when unsigned
    std::uint32_t certificateTableSize = 0;
};

// Nothing when the bytes are not a PE image or its certificate table lies outside the file.
std::optional<PeLayout> ReadPeLayout(std::span<const std::uint8_t> image);

// The PKCS#7 SignedData blobs of the certificate table's entries (revision 2.0, type PKCS_SIGNED_DATA), in order.
// Entries of other types are skipped; a malformed table yields the entries before the fault.
std::vector<std::span<const std::uint8_t>> PeSignatureBlobs(std::span<const std::uint8_t> image, const PeLayout& layout);

// The same from the parts a reader of the file holds: its first kPeDosHeaderSize bytes, the bytes at the offset
// PeHeadersOffset names (kPeHeadersExtent of them, or all up to the file's end) and the file's size.
inline constexpr std::size_t kPeDosHeaderSize = 64;
inline constexpr std::size_t kPeHeadersExtent = 176;
std::optional<std::uint32_t> PeHeadersOffset(std::span<const std::uint8_t> dosHeader);
std::optional<PeLayout> ReadPeLayout(std::span<const std::uint8_t> dosHeader, std::span<const std::uint8_t> headers,
                                     std::uint64_t fileSize);

// The signature blobs of a certificate table read on its own (the bytes the layout's table offset and size name).
std::vector<std::span<const std::uint8_t>> PeTableSignatureBlobs(std::span<const std::uint8_t> table);

// The [from, to) ranges of a file of `fileSize` bytes that the image hash covers, in order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> PeHashRanges(const PeLayout& layout, std::uint64_t fileSize);

// The image hash under the named digest ("SHA1", "SHA256" ...): the file without the checksum, the security
// directory entry and the certificate table. Empty when the digest is unknown.
std::vector<std::uint8_t> PeImageHash(std::span<const std::uint8_t> image, const PeLayout& layout,
                                      std::string_view digestName);

}  // namespace platform::authenticode
