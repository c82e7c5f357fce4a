#pragma once
// The certificate chain engine: a signer's chain built up to the machine's trusted roots, with the chain's error
// status and the code-signing policy's verdict as the Windows chain engine reports them.

#include <openssl/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <vector>

namespace platform::certificates {

// Chain error-status bits (the values of the Windows chain engine).
inline constexpr std::uint32_t kTrustIsNotTimeValid = 0x00000001;
inline constexpr std::uint32_t kTrustIsRevoked = 0x00000004;
inline constexpr std::uint32_t kTrustIsNotSignatureValid = 0x00000008;
inline constexpr std::uint32_t kTrustIsNotValidForUsage = 0x00000010;
inline constexpr std::uint32_t kTrustIsUntrustedRoot = 0x00000020;
inline constexpr std::uint32_t kTrustInvalidExtension = 0x00000100;
inline constexpr std::uint32_t kTrustInvalidBasicConstraints = 0x00000400;
inline constexpr std::uint32_t kTrustIsPartialChain = 0x00010000;

// Policy results (HRESULTs).
inline constexpr std::int32_t kCertExpired = static_cast<std::int32_t>(0x800B0101);
inline constexpr std::int32_t kCertUntrustedRoot = static_cast<std::int32_t>(0x800B0109);
inline constexpr std::int32_t kCertChaining = static_cast<std::int32_t>(0x800B010A);
inline constexpr std::int32_t kCertRevoked = static_cast<std::int32_t>(0x800B010C);
inline constexpr std::int32_t kCertWrongUsage = static_cast<std::int32_t>(0x800B0110);
inline constexpr std::int32_t kTrustCertSignature = static_cast<std::int32_t>(0x80096004);
inline constexpr std::int32_t kTrustBasicConstraints = static_cast<std::int32_t>(0x80096019);
inline constexpr std::int32_t kCertCritical = static_cast<std::int32_t>(0x800B0105);

// A new reference to the certificate that `der` encodes exactly (nothing may follow it); null when it does not.
// Decoded certificates are kept per thread for the checks that follow: a file's signer and issuers are those of the
// next file, and decoding a certificate (its public key above all) costs more than checking it.
X509* DecodeCertificate(std::span<const std::uint8_t> der);

// The DER encoding of a certificate; empty when it cannot be encoded.
std::vector<std::uint8_t> EncodeCertificate(X509* certificate);

enum class ChainUsage { CodeSigning, TimeStamping };

struct CertificateChain {
    std::vector<std::vector<std::uint8_t>> certificates;  // DER, the signer first, each followed by its issuer
    std::uint32_t errorStatus = 0;
};

// Builds the chain of `signer` from the certificates in `additional` (a signature's bag) up to a root in the
// machine's trusted-roots folder, judged at `at` (now when absent) for `usage`. Only certificates whose issuer's
// signature holds are linked; a chain that reaches no trusted root is partial or untrusted.
// Nothing when `signer` is not a certificate.
std::optional<CertificateChain> BuildChain(std::span<const std::uint8_t> signer,
                                           const std::vector<std::span<const std::uint8_t>>& additional,
                                           std::optional<std::time_t> at, ChainUsage usage);

// The code-signing (or time-stamping) policy's verdict on a chain: 0 or the first failing result.
std::int32_t VerifyChainPolicy(const CertificateChain& chain);

}  // namespace platform::certificates
