#pragma once
// Certificate records and signer chains for the signature reader.

#include "core_tech/crypto_signatures.h"

#include <openssl/x509.h>

#include <ctime>
#include <optional>
#include <span>
#include <vector>

namespace core_tech::v1::crypto::detail {

// The fields of one certificate; `extended_validation` (when given) receives whether it carries the EV
// code-signing policy.
outcome<std::unique_ptr<certificate_info>> make_certificate_info(X509* certificate,
                                                                 bool* extended_validation) noexcept;

struct signer_chain {
    std::unique_ptr<certificate_info> chain;  // the signer first, each record owning its issuer
    outcome<signature_status> status{signature_status{0}};
    bool extended_validation = false;
    bool expired = false;
};

// The signer's chain built from `bag` to the machine's trusted roots at `chain_time`, for the time-stamping usage
// when `flags` holds `timestamp`, else code signing, with the policy's verdict mapped through `flags`.
outcome<signer_chain> build_signer_chain(X509* signer, const std::vector<X509*>& bag, signature_type flags,
                                         std::optional<file_time> chain_time) noexcept;

file_time file_time_from_unix(std::time_t seconds) noexcept;
std::optional<file_time> file_time_from_asn1(const ASN1_TIME* time) noexcept;

}  // namespace core_tech::v1::crypto::detail
