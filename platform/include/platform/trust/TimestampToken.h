#pragma once
// Timestamps carried by Authenticode signatures: RFC 3161 tokens and RSA countersignatures.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::authenticode {

struct VerifiedTimestamp {
    std::uint64_t generationTime = 0;        // FILETIME: 100-ns units since 1601 UTC (whole seconds)
    std::vector<std::uint8_t> signedData;    // the token itself, a SignedData over a TSTInfo
};

enum class TimestampForm { Rfc3161Token, RsaCountersignature };

// One timestamp attribute of a signer: an RFC 3161 token (1.3.6.1.4.1.311.3.3.1, a SignedData) or an RSA
// countersignature (1.2.840.113549.1.9.6, the countersigner's signer info), as DER.
struct TimestampAttribute {
    TimestampForm form = TimestampForm::Rfc3161Token;
    std::vector<std::uint8_t> value;
};

// The timestamp attributes of the first signer's unauthenticated attributes, in the order it carries them.
std::vector<TimestampAttribute> TimestampAttributes(std::span<const std::uint8_t> signedData);

// The tokens among them, in order.
std::vector<std::vector<std::uint8_t>> Rfc3161Tokens(std::span<const std::uint8_t> signedData);

// The first signer's encrypted digest (its signature value), which a timestamp token stamps.
std::vector<std::uint8_t> SignerEncryptedDigest(std::span<const std::uint8_t> signedData);

// Accepts a token when its own signer's signature holds and its message imprint is the digest of `stamped`.
// Whether the token's signer is trusted is the chain engine's question, not this one's.
std::optional<VerifiedTimestamp> VerifyTimestampToken(std::span<const std::uint8_t> token,
                                                      std::span<const std::uint8_t> stamped);

struct VerifiedCountersignature {
    std::uint64_t signingTime = 0;           // FILETIME of its signing-time attribute
    std::vector<std::uint8_t> certificate;   // DER of the countersigner's certificate
};

// Accepts an RSA countersignature of the first signer of `signedData` when its certificate is in that signature's
// certificate bag, it carries a signing time, its message digest is the digest of the signer's signature value and
// its own signature over its authenticated attributes holds. Whether the countersigner is trusted is the chain
// engine's question.
std::optional<VerifiedCountersignature> VerifyCountersignature(std::span<const std::uint8_t> countersignerInfo,
                                                               std::span<const std::uint8_t> signedData);

// The countersignature's own check: its message digest is the digest of `stamped` and its signature over its
// authenticated attributes holds under `certificate`'s key.
bool CountersignatureHolds(std::span<const std::uint8_t> countersignerInfo, std::span<const std::uint8_t> certificate,
                           std::span<const std::uint8_t> stamped);

}  // namespace platform::authenticode
