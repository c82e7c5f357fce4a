#include "platform/CabAuthenticode.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace platform::authenticode {
namespace {

constexpr std::size_t kFixedHeaderSize = 36;
constexpr std::uint16_t kFlagReservePresent = 0x0004;
// The reserved area of a signed cabinet: 4 bytes of type, the signature's offset and size, 8 bytes unused.
constexpr std::uint16_t kSignatureReserveSize = 20;
constexpr std::size_t kReserveStart = 40;
constexpr std::size_t kSignedHeaderEnd = kReserveStart + kSignatureReserveSize;

std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t Read32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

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
    const EVP_MD* md = EVP_get_digestbyname(std::string(digestName).c_str());
    if (md == nullptr) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) return {};
    const auto feed = [&](std::size_t from, std::size_t to) {
        return EVP_DigestUpdate(context.get(), cabinet.data() + from, to - from) == 1;
    };
    // Signature, then the header from the cabinet size to the set fields, then the per-folder and per-block
    // reserve sizes, then everything after the reserved area up to the signature.
    const bool fed = feed(0, 4) && feed(8, kFixedHeaderSize) && feed(38, kReserveStart) &&
                     feed(kSignedHeaderEnd, layout.signatureOffset);
    std::vector<std::uint8_t> digest(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    if (!fed || EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return {};
    digest.resize(length);
    return digest;
}

}  // namespace platform::authenticode
