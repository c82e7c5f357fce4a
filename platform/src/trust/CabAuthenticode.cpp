#include "platform/CabAuthenticode.h"

#include "ImageBytes.h"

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
    if (cabinet.size() < kFixedHeaderSize || cabinet[0] != 'M' || cabinet[1] != 'S' || cabinet[2] != 'C' ||
        cabinet[3] != 'F') {
        return std::nullopt;
    }
    CabLayout layout;
    if ((Read16(cabinet, 30) & kFlagReservePresent) == 0) return layout;
    if (cabinet.size() < kSignedHeaderEnd || Read16(cabinet, 36) != kSignatureReserveSize) return layout;
    layout.signatureOffset = Read32(cabinet, 44);
    layout.signatureSize = Read32(cabinet, 48);
    if (layout.signatureSize == 0 && layout.signatureOffset == 0) return layout;
    // The signature block follows the signed part and ends the file.
    if (layout.signatureOffset < kSignedHeaderEnd || layout.signatureSize == 0 ||
        static_cast<std::uint64_t>(layout.signatureOffset) + layout.signatureSize != cabinet.size()) {
        return std::nullopt;
    }
    return layout;
}

std::span<const std::uint8_t> CabSignatureBlob(std::span<const std::uint8_t> cabinet, const CabLayout& layout) {
    if (layout.signatureSize == 0) return {};
    return cabinet.subspan(layout.signatureOffset, layout.signatureSize);
}

std::vector<std::uint8_t> CabImageHash(std::span<const std::uint8_t> cabinet, const CabLayout& layout,
                                       std::string_view digestName) {
    if (layout.signatureSize == 0) return {};
    // Signature, then the header from the cabinet size to the set fields, then the per-folder and per-block
    // reserve sizes, then everything after the reserved area up to the signature.
    return detail::DigestRanges(cabinet,
                                {{0, 4}, {8, kFixedHeaderSize}, {38, kReserveStart},
                                 {kSignedHeaderEnd, layout.signatureOffset}},
                                digestName);
}

}  // namespace platform::authenticode
