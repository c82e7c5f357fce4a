#pragma once
// Object identifiers compared by their encoded contents: parsing the dotted form allocates and converts on every
// check, while the bytes are fixed.

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::authenticode::detail {

// Contents octets (no tag, no length) of the identifiers the signature checks look for.
inline constexpr std::uint8_t kIndirectDataOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};
inline constexpr std::uint8_t kNestedSignatureOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x04, 0x01};
inline constexpr std::uint8_t kRfc3161TokenOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x03, 0x03, 0x01};
inline constexpr std::uint8_t kCountersignatureOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x06};

inline bool IsOid(const ASN1_OBJECT* object, std::span<const std::uint8_t> contents) {
    if (object == nullptr) return false;
    const unsigned char* data = OBJ_get0_data(object);
    const std::size_t length = OBJ_length(object);
    return data != nullptr && std::equal(data, data + length, contents.begin(), contents.end());
}

}  // namespace platform::authenticode::detail
