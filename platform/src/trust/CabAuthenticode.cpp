#include "platform/trust/CabAuthenticode.h"

#include "ImageBytes.h"

#include <algorithm>

namespace platform::authenticode {
namespace {

using detail::Read16;
using detail::Read32;

constexpr std::size_t kFixedHeaderSize = 36;
constexpr std::uint16_t kFlagReservePresent = 0x0004;
// The reserved area of a signed cabinet: 4 bytes of type, the signature's offset and size, 8 bytes unused.
constexpr std::uint16_t kSignatureReserveSize = 20;
constexpr std::size_t kReserveStart = 40;
constexpr std::size_t kSignedHeaderEnd = kReserveStart + kSignatureReserveSize;

}  // namespace

std::optional<CabLayout> ReadCabLayout(std::span<const std::uint8_t> cabinet) {
    return ReadCabLayout(cabinet.first(std::min(cabinet.size(), kCabHeaderExtent)), cabinet.size());
}

std::optional<CabLayout> ReadCabLayout(std::span<const std::uint8_t> header, std::uint64_t fileSize) {
    if (header.size() < kFixedHeaderSize || header[0] != 'M' || header[1] != 'S' || header[2] != 'C' ||
        header[3] != 'F') {
        return std::nullopt;
    }
    CabLayout layout;
    if ((Read16(header, 30) & kFlagReservePresent) == 0) return layout;
    if (header.size() < kSignedHeaderEnd || Read16(header, 36) != kSignatureReserveSize) return layout;
    layout.signatureOffset = Read32(header, 44);
    layout.signatureSize = Read32(header, 48);
    if (layout.signatureSize == 0 && layout.signatureOffset == 0) return layout;
    // The signature block follows the signed part and ends the file.
    if (layout.signatureOffset < kSignedHeaderEnd || layout.signatureSize == 0 ||
        static_cast<std::uint64_t>(layout.signatureOffset) + layout.signatureSize != fileSize) {
        return std::nullopt;
    }
    return layout;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> CabHashRanges(const CabLayout& layout) {
    if (layout.signatureSize == 0) return {};
    // Signature, then the header from the cabinet size to the set fields, then the per-folder and per-block
    // reserve sizes, then everything after the reserved area up to the signature.
    return {{0, 4}, {8, kFixedHeaderSize}, {38, kReserveStart}, {kSignedHeaderEnd, layout.signatureOffset}};
}

std::span<const std::uint8_t> CabSignatureBlob(std::span<const std::uint8_t> cabinet, const CabLayout& layout) {
    if (layout.signatureSize == 0) return {};
    return cabinet.subspan(layout.signatureOffset, layout.signatureSize);
}

std::vector<std::uint8_t> CabImageHash(std::span<const std::uint8_t> cabinet, const CabLayout& layout,
                                       std::string_view digestName) {
    if (layout.signatureSize == 0) return {};
    return detail::DigestRanges(cabinet, CabHashRanges(layout), digestName);
}

}  // namespace platform::authenticode
