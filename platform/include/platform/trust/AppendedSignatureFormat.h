#pragma once
// Layout of the detached PKCS#7 signature appended to this system's ELF programs and libraries:
//   <file bytes> <DER SignedData> <trailer record, 12 bytes> <marker, 28 bytes>
// The same layout Linux uses for signed kernel modules, so standard tools can read it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace platform::appended_signature {

inline constexpr std::string_view marker = "~Module signature appended~\n";
inline constexpr std::size_t record_size = 12;
inline constexpr std::uint8_t id_type_pkcs7 = 2;

// The signed content and the signature blob of a signed file.
struct parts {
    std::span<const std::uint8_t> content;
    std::span<const std::uint8_t> signature;
};

// The 12-byte record before the marker: algorithm, hash, id type, signer and key-id lengths (all zero but the
// id type for PKCS#7), three pad bytes, then the signature's length big-endian.
inline std::array<std::uint8_t, record_size> make_record(std::uint32_t signature_length) {
    return {0, 0, id_type_pkcs7, 0, 0, 0, 0, 0,
            static_cast<std::uint8_t>(signature_length >> 24), static_cast<std::uint8_t>(signature_length >> 16),
            static_cast<std::uint8_t>(signature_length >> 8), static_cast<std::uint8_t>(signature_length)};
}

// What follows the signature: the record and the marker.
inline constexpr std::size_t tail_size = record_size + marker.size();

// The sizes of the signed content and of the signature that follows it.
struct extents {
    std::uint64_t content_size = 0;
    std::uint64_t signature_size = 0;
};

// The extents from a file's last tail_size bytes (all of a shorter file) and its size; nothing when the file carries
// no well-formed trailer.
inline std::optional<extents> locate(std::span<const std::uint8_t> tail, std::uint64_t file_size) {
    if (tail.size() < tail_size || file_size < tail_size) return std::nullopt;
    tail = tail.last(tail_size);
    const auto marker_bytes = tail.subspan(record_size);
    if (std::string_view(reinterpret_cast<const char*>(marker_bytes.data()), marker_bytes.size()) != marker) {
        return std::nullopt;
    }
    const auto record = tail.first(record_size);
    if (record[2] != id_type_pkcs7 || record[0] != 0 || record[1] != 0 || record[3] != 0 || record[4] != 0) {
        return std::nullopt;
    }
    const std::uint64_t length = (std::uint64_t{record[8]} << 24) | (std::uint64_t{record[9]} << 16) |
                                 (std::uint64_t{record[10]} << 8) | std::uint64_t{record[11]};
    if (length == 0 || length > file_size - tail_size) return std::nullopt;
    return extents{file_size - tail_size - length, length};
}

// Splits a file into content and signature; nothing when the file carries no well-formed trailer.
inline std::optional<parts> split(std::span<const std::uint8_t> file) {
    const auto found = locate(file, file.size());
    if (!found) return std::nullopt;
    const auto content_size = static_cast<std::size_t>(found->content_size);
    return parts{file.first(content_size), file.subspan(content_size, static_cast<std::size_t>(found->signature_size))};
}

}  // namespace platform::appended_signature
