#pragma once
// Authenticode signatures of cabinet files: the signature block named by the header's reserved area, and the
// digest the signature covers.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::authenticode {

struct CabLayout {
    std::uint32_t signatureOffset = 0;   // 0 when the cabinet carries no signature
    std::uint32_t signatureSize = 0;
};

// Nothing when the bytes are not a cabinet, or when its signature block is malformed or does not end the file.
std::optional<CabLayout> ReadCabLayout(std::span<const std::uint8_t> cabinet);

// The same from the cabinet's first kCabHeaderExtent bytes (or all of a shorter file) and the file's size.
inline constexpr std::size_t kCabHeaderExtent = 60;
std::optional<CabLayout> ReadCabLayout(std::span<const std::uint8_t> header, std::uint64_t fileSize);

// The [from, to) ranges of the cabinet that its signature's digest covers, in order; none when unsigned.
std::vector<std::pair<std::uint64_t, std::uint64_t>> CabHashRanges(const CabLayout& layout);

// The PKCS#7 SignedData of a signed cabinet; empty when unsigned.
std::span<const std::uint8_t> CabSignatureBlob(std::span<const std::uint8_t> cabinet, const CabLayout& layout);

// The digest a cabinet signature covers, under the named digest: the cabinet up to its signature block without
// the header's first reserved field, its reserved-area size and the reserved area itself. Empty when unsigned or
// the digest is unknown.
std::vector<std::uint8_t> CabImageHash(std::span<const std::uint8_t> cabinet, const CabLayout& layout,
                                       std::string_view digestName);

}  // namespace platform::authenticode
