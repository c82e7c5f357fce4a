#pragma once
// RFC 3161 timestamp tokens carried by Authenticode signatures.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::authenticode {

struct VerifiedTimestamp {
    std::uint64_t generationTime = 0;        // FILETIME: 100-ns units since 1601 UTC (whole seconds)
    std::vector<std::uint8_t> signedData;    // the token itself, a SignedData over a TSTInfo
};

// The tokens in the first signer's unauthenticated attributes (1.3.6.1.4.1.311.3.3.1), in order.
std::vector<std::vector<std::uint8_t>> Rfc3161Tokens(std::span<const std::uint8_t> signedData);

// The first signer's encrypted digest (its signature value), which a timestamp token stamps.
std::vector<std::uint8_t> SignerEncryptedDigest(std::span<const std::uint8_t> signedData);

// Accepts a token when its own signer's signature holds and its message imprint is the digest of `stamped`.
// Whether the token's signer is trusted is the chain engine's question, not this one's.
std::optional<VerifiedTimestamp> VerifyTimestampToken(std::span<const std::uint8_t> token,
                                                      std::span<const std::uint8_t> stamped);

}  // namespace platform::authenticode
