#pragma once

#include <cstddef>
#include <cstdint>

// The .zeb layout, shared by the reader and the packer. All integers little-endian and unaligned.
namespace Orlix::Internal::v2::zeb_format {

inline constexpr std::uint32_t kMagic = 0x2142455Au;  // "ZEB!"
inline constexpr std::size_t kVersionOffset = 4;
inline constexpr std::size_t kDataOffsetOffset = 6;
inline constexpr std::size_t kSignatureOffset = 10;
inline constexpr std::size_t kSignatureSize = 96;
inline constexpr std::size_t kStringCountOffset = 106;
inline constexpr std::size_t kCommonHeaderEnd = 108;

inline constexpr std::size_t kHeaderSizeV2 = 112;
inline constexpr std::size_t kHeaderSizeV3 = 125;
inline constexpr std::size_t kHeaderSizeV4 = 123;
inline constexpr std::size_t kLzmaPropsSize = 5;

inline constexpr std::size_t kStringRecordSize = 14;
inline constexpr std::size_t kFileRecordSizeV2 = 14;
inline constexpr std::size_t kFileRecordSize = 43;
inline constexpr std::size_t kLinkRecordBaseSize = 24;
inline constexpr std::size_t kLinkEventSize = 8;
inline constexpr std::uint32_t kFlagLzma = 1u;

// Compressed content may unpack to no more than this (checked before allocating and again after decoding).
inline constexpr std::uint64_t kMaxUnpackedContent = 256ull * 1024 * 1024;
// The largest archive file the reader takes: the largest header and the most content an archive may hold. A larger
// file is refused before any of it is allocated or read.
inline constexpr std::uint64_t kMaxArchiveFileSize = kHeaderSizeV3 + kMaxUnpackedContent;

inline std::uint16_t ReadU16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t ReadU32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void WriteU16(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void WriteU32(std::uint8_t* p, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// offset + length <= size, in 64 bits so nothing wraps.
constexpr bool RangeWithin(std::uint64_t offset, std::uint64_t length, std::uint64_t size) noexcept {
    return offset <= size && length <= size - offset;
}

}  // namespace Orlix::Internal::v2::zeb_format
