#pragma once
// Countersignatures and RFC 3161 timestamps of a signature's signer.

#include "core_tech/crypto_signatures.h"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <functional>
#include <optional>
#include <vector>

namespace core_tech::v1::crypto::detail {

// Receives a finished timestamp record and its time.
using timestamp_callback = std::function<void(std::unique_ptr<signature_info>, file_time)>;

// An RSA countersignature (attribute value = the countersigner's signer info). `encrypted_digest` is the
// countersigned signer's signature; when empty the countersignature itself is not checked.
outcome<void> process_timestamp_RSA(const std::vector<std::uint8_t>& encrypted_digest, const ASN1_TYPE* value,
                                    const std::vector<X509*>& store, signature_type type,
                                    const timestamp_callback& callback) noexcept;

// An RFC 3161 token stamping `encrypted_digest`; failures are ignored.
void process_timestamp_RFC3161(const ASN1_TYPE* value, const std::vector<std::uint8_t>& encrypted_digest,
                               signature_type type, const timestamp_callback& callback) noexcept;

// The signature of a signed message (a timestamp token), judged at `time` (now when absent).
outcome<std::unique_ptr<signature_info>> get_signature_from_blob(signature_type type,
                                                                 const std::vector<std::uint8_t>& message,
                                                                 bool* expired, std::optional<file_time> time) noexcept;

// The signing-time attribute of a signer info.
outcome<file_time> read_signing_time(const PKCS7_SIGNER_INFO* signer) noexcept;

// The signer-info walk over unauthenticated attributes shared by both forms.
void walk_timestamp_attributes(const PKCS7_SIGNER_INFO* signer, const std::vector<X509*>& store, signature_type type,
                               const timestamp_callback& callback, outcome<void>* rsa_failure) noexcept;

// The certificates of a SignedData and its first signer's certificate.
std::vector<X509*> message_certificates(const PKCS7* message) noexcept;
X509* find_signer_certificate(const PKCS7* message, const PKCS7_SIGNER_INFO* signer) noexcept;

}  // namespace core_tech::v1::crypto::detail
