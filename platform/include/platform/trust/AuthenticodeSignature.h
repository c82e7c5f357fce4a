#pragma once
// The PKCS#7 SignedData of an Authenticode signature: the digest it signs, its nested signatures, and the check
// of the signer's own signature.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::authenticode {

// The file digest that an SpcIndirectDataContent carries.
struct IndirectData {
    std::string digestName;              // "SHA256", "SHA1" ...
    std::vector<std::uint8_t> digest;
};

// Nothing when the blob is not a SignedData whose content is an SpcIndirectDataContent.
std::optional<IndirectData> ReadIndirectData(std::span<const std::uint8_t> signedData);

// The name of the digest ReadIndirectData would give, read from the DER without decoding the blob (its
// certificates and signer infos are skipped); nothing when the blob is not in the plain definite form. Lets a
// caller hash a file before the slower decode.
std::optional<std::string> IndirectDigestName(std::span<const std::uint8_t> signedData);

// The SignedData blobs nested in the first signer's unauthenticated attributes, in order.
std::vector<std::vector<std::uint8_t>> NestedSignatures(std::span<const std::uint8_t> signedData);

enum class SignerCheck {
    Valid,          // the signed attributes match the content and the signer's signature over them holds
    BadDigest,      // the content does not match the signed message digest
    BadSignature,   // the signature over the signed attributes does not hold
    NoSigner,       // no signer, or its certificate is not in the blob
    Malformed,
};

// Checks the first signer of a SignedData over its own (SpcIndirectDataContent) content.
SignerCheck CheckSigner(std::span<const std::uint8_t> signedData);

// Checks the signer of a detached SignedData (the appended signature of our own programs) over `content`.
SignerCheck CheckDetachedSigner(std::span<const std::uint8_t> signedData, std::span<const std::uint8_t> content);

// Content handed over chunk by chunk: the feed calls the sink for each chunk in order and answers false when the
// content could not be read whole (or the sink answered false).
using ContentSink = std::function<bool(std::span<const std::uint8_t>)>;
using ContentFeed = std::function<bool(const ContentSink&)>;

// The same check over content that is never held whole (read from a file in chunks); Malformed when the feed fails.
// The content is fed once, before the blob is decoded, for every digest the SignedData lists (again only for a
// digest that list does not show in plain DER).
SignerCheck CheckDetachedSigner(std::span<const std::uint8_t> signedData, const ContentFeed& content);

}  // namespace platform::authenticode
