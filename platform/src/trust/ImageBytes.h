#pragma once
// Little-endian field reads and range digests shared by the signed-file layouts.

#include "platform/trust/PeAuthenticode.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::trust {
class SignedFileReader;
}

namespace platform::authenticode::detail {

inline std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

inline std::uint32_t Read32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// The digest of that name ("SHA256" ...) ready for EVP_DigestInit_ex without a lookup of its own: the usual ones
// are fetched once per process. Null when unknown.
const EVP_MD* DigestNamed(std::string_view digestName);
// The same for the digest an algorithm identifier's object names.
const EVP_MD* DigestOfObject(const ASN1_OBJECT* algorithm);

// The named digest ("SHA256" ...) over the [from, to) ranges in order; empty ranges are skipped. Empty when the
// digest is unknown.
std::vector<std::uint8_t> DigestRanges(std::span<const std::uint8_t> bytes,
                                       const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                                       std::string_view digestName);

// The same over ranges of a file read in chunks; nothing when the file cannot be read (the reader says why). A
// digest the reader already keeps for these ranges is not made again.
std::optional<std::vector<std::uint8_t>> DigestRanges(trust::SignedFileReader& file,
                                                      const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                                                      std::string_view digestName);

// The PE layout of a file read through a reader, from its DOS header and the headers it names: false when the
// file cannot be read; `layout` empty when the file is not a PE image.
bool ReadPeLayout(trust::SignedFileReader& file, std::optional<PeLayout>& layout);

}  // namespace platform::authenticode::detail
