#pragma once
// Authenticode signatures of cabinet files: the signature block named by the header's reserved area, and the
// digest the signature covers.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform::authenticode {

struct CabLayout {
    std::uint32_t signatureOffset = 0;   // 0 when the cabinet carries no signature
    std::uint32_t signatureSize = 0;
};

// Nothing when the bytes are not a cabinet, or when its signature block is malformed or does not end the file.
std::optional<CabLayout> ReadCabLayout(std::span<const std::uint8_t> cabinet);

// The PKCS#7 SignedData of a signed cabinet; empty when unsigned.
std::span<const std::uint8_t> CabSignatureBlob(std::span<const std::uint8_t> cabinet, const CabLayout& layout);

// The digest a cabinet signature covers, under the named digest: the cabinet up to its signature block without
// the header's first reserved field, its reserved-area size and the reserved area itself. Empty when unsigned or
// the digest is unknown.
std::vector<std::uint8_t> CabImageHash(std::span<const std::uint8_t> cabinet, const CabLayout& layout,
                                       std::string_view digestName);

}  // namespace platform::authenticode
