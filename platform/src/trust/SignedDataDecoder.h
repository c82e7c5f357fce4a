#pragma once
// Decodes a PKCS#7 SignedData blob with the certificates of its bag taken from the thread's decoded certificates:
// files signed by one maker carry the same few certificates, and decoding a certificate (its public key above
// all) costs more than the rest of the blob. The result is the structure d2i_PKCS7 gives for the same bytes.

#include <openssl/pkcs7.h>

#include <cstdint>
#include <memory>
#include <span>

namespace platform::authenticode {

// Null when the bytes do not decode.
std::shared_ptr<PKCS7> DecodeSignedData(std::span<const std::uint8_t> der);

}  // namespace platform::authenticode
