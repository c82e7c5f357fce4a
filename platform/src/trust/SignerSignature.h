#pragma once
// The check of one PKCS#7 signer's signature, given the digest of the content it signs. The same few signatures are
// checked over and over: the ones that held are remembered for the process, and the key's verification context is
// kept per thread and reused (setting one up fetches the key's algorithms and costs as much as the public-key
// operation itself).

#include "platform/trust/AuthenticodeSignature.h"

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <span>

namespace platform::authenticode::detail {

// With authenticated attributes, their message digest must be `contentDigest` (else BadDigest) and the signature
// covers the attributes encoded as a SET OF; without them, it covers `contentDigest` itself. `md` is the signer's
// digest algorithm; `certificate` the signer's. Valid, BadDigest or BadSignature; the error queue is left empty.
SignerCheck VerifySignerInfo(const PKCS7_SIGNER_INFO& signer, X509* certificate, const EVP_MD* md,
                             std::span<const std::uint8_t> contentDigest);

}  // namespace platform::authenticode::detail
