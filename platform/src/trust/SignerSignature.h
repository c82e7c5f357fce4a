#pragma once
// The check of one PKCS#7 signer's signature, given the digest of the content it signs. The key's verification
// context is kept per thread and reused: setting one up fetches the key's algorithms and costs as much as the
// public-key operation itself, and the same few signers' keys are checked over and over.

#include "platform/trust/AuthenticodeSignature.h"

#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include <cstdint>
#include <span>

namespace platform::authenticode::detail {

// With authenticated attributes, their message digest must be `contentDigest` (else BadDigest) and the signature
// covers the attributes encoded as a SET OF; without them, it covers `contentDigest` itself. `md` is the signer's
// digest algorithm. Valid, BadDigest or BadSignature; the error queue is left empty.
SignerCheck VerifySignerInfo(const PKCS7_SIGNER_INFO& signer, EVP_PKEY* key, const EVP_MD* md,
                             std::span<const std::uint8_t> contentDigest);

}  // namespace platform::authenticode::detail
