#pragma once
// Certificates decoded from DER, kept per thread for the checks that follow: the signer and issuers of one file are
// those of the next, and decoding a certificate (its public key above all) costs more than checking it.

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::certificates {

class DecodedCertificates {
public:
    static constexpr std::size_t kKept = 32;

    // A new reference to the certificate that `der` encodes exactly (nothing may follow it); null when it does not.
    static X509* Decode(std::span<const std::uint8_t> der);
    // The DER this thread decoded `certificate` from, when it is one of the kept ones: the bytes as signed, without
    // encoding the structure again. Nothing for any other certificate.
    static std::optional<std::vector<std::uint8_t>> EncodingOf(const X509* certificate);
};

}  // namespace platform::certificates
