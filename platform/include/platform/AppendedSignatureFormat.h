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

// Splits a file into content and signature; nothing when the file carries no well-formed trailer.
inline std::optional<parts> split(std::span<const std::uint8_t> file) {
    const std::size_t tail = record_size + marker.size();
    if (file.size() < tail) return std::nullopt;
    const auto marker_bytes = file.subspan(file.size() - marker.size());
    if (std::string_view(reinterpret_cast<const char*>(marker_bytes.data()), marker_bytes.size()) != marker) {
        return std::nullopt;
    }
    const auto record = file.subspan(file.size() - tail, record_size);
    if (record[2] != id_type_pkcs7 || record[0] != 0 || record[1] != 0 || record[3] != 0 || record[4] != 0) {
        return std::nullopt;
    }
    const std::uint64_t length = (std::uint64_t{record[8]} << 24) | (std::uint64_t{record[9]} << 16) |
                                 (std::uint64_t{record[10]} << 8) | std::uint64_t{record[11]};
    if (length == 0 || length > file.size() - tail) return std::nullopt;
    const std::size_t content_size = file.size() - tail - static_cast<std::size_t>(length);
    return parts{file.first(content_size), file.subspan(content_size, static_cast<std::size_t>(length))};
}

}  // namespace platform::appended_signature
