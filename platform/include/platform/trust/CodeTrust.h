#pragma once
// The trust provider: verifies one Authenticode-style signature of a file (PE image, cabinet, app package, or one
// of our own programs with its appended signature) as the Windows trust provider does for its generic verify action, and
// hands back what a caller needs to read the signature (its SignedData, timestamp and the time it was judged at).

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <vector>

namespace platform::trust {

class SignedFileReader;

// Results besides the chain policy's (HRESULTs, the Windows values).
inline constexpr std::int32_t kTrustSubjectFormUnknown = static_cast<std::int32_t>(0x800B0003);
inline constexpr std::int32_t kTrustNoSignature = static_cast<std::int32_t>(0x800B0100);
inline constexpr std::int32_t kTrustNoSignerCert = static_cast<std::int32_t>(0x80096002);
inline constexpr std::int32_t kTrustTimeStamp = static_cast<std::int32_t>(0x80096005);
inline constexpr std::int32_t kTrustBadDigest = static_cast<std::int32_t>(0x80096010);
// A file read through a descriptor that could not be read (ERROR_READ_FAULT), or that was cut short or changed
// while it was judged (ERROR_FILE_INVALID), as HRESULTs.
inline constexpr std::int32_t kTrustReadFault = static_cast<std::int32_t>(0x8007001E);
inline constexpr std::int32_t kTrustFileChanged = static_cast<std::int32_t>(0x800703EE);

// Provider flags the callers pass.
inline constexpr std::uint32_t kProviderNoPolicyUsage = 0x4;
inline constexpr std::uint32_t kProviderRevocationCheckNone = 0x10;
inline constexpr std::uint32_t kProviderHashOnly = 0x200;

enum class SubjectKind { PeImage, Cabinet, AppendedSignature, AppPackage, Unknown };

SubjectKind DetectSubject(std::span<const std::uint8_t> file);

// The timestamp that moved the judgement to its time: an RFC 3161 token, or an RSA countersignature whose
// certificate is in the countersigned signature's bag.
struct CounterSigner {
    std::vector<std::uint8_t> signedData;   // the token (a SignedData over its TSTInfo); empty for a countersignature
    std::vector<std::uint8_t> signerInfo;   // the countersigner's signer info; empty for a token
    std::uint64_t verifyAsOf = 0;           // FILETIME: the token's generation time or the signing time
};

struct VerifiedSignature {
    std::vector<std::uint8_t> signedData;   // this signature's SignedData: signer info 0 and the certificate bag
    std::uint64_t verifyAsOf = 0;           // FILETIME the signer's chain was judged at
    std::optional<CounterSigner> counterSigner;
};

struct TrustAnswer {
    std::int32_t result = kTrustNoSignature;
    std::uint32_t secondarySignatures = 0;       // nested signatures beside the primary one
    std::optional<VerifiedSignature> signature;  // whenever the signature at the index exists and could be read
};

// Verifies signature `index` (0 the primary, 1.. the nested ones) at `now`.
TrustAnswer VerifyFileSignature(std::span<const std::uint8_t> file, std::uint32_t index, std::uint32_t providerFlags,
                                std::time_t now);

// The same for the file a reader reads (from offset 0 of its descriptor, never reopened by path). A file that cannot
// be read gives kTrustReadFault, one cut short or changed while it is judged kTrustFileChanged, never a verdict.
TrustAnswer VerifyFileSignature(SignedFileReader& file, std::uint32_t index, std::uint32_t providerFlags,
                                std::time_t now);
TrustAnswer VerifyFileSignature(int descriptor, std::uint32_t index, std::uint32_t providerFlags, std::time_t now);

// FILETIME conversions (100-ns units since 1601 UTC).
std::uint64_t FileTimeFromUnix(std::time_t seconds);
std::time_t UnixFromFileTime(std::uint64_t fileTime);

}  // namespace platform::trust
