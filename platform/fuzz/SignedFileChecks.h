#pragma once
// What the signature fuzz targets run on every SignedData they reach, and on the whole input as a file: the
// readers and checks of one signature (digest, nested signatures, signer, timestamps) and the trust provider's
// verification. The provider's chain engine looks only at the process's private, empty machine root, and its clock
// is fixed, so a run depends on nothing but its input.

#include "platform/testing/FuzzMachineRoot.h"
#include "platform/trust/AuthenticodeSignature.h"
#include "platform/trust/CodeTrust.h"
#include "platform/trust/TimestampToken.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <span>
#include <vector>

namespace platform::fuzzing {

// 2024-01-01 00:00:00 UTC.
inline constexpr std::time_t kJudgedAt = 1704067200;

inline void ReadOneSignature(std::span<const std::uint8_t> signedData) {
    (void)authenticode::ReadIndirectData(signedData);
    (void)authenticode::CheckSigner(signedData);
    const auto encryptedDigest = authenticode::SignerEncryptedDigest(signedData);
    for (const auto& attribute : authenticode::TimestampAttributes(signedData)) {
        if (attribute.form == authenticode::TimestampForm::Rfc3161Token) {
            (void)authenticode::VerifyTimestampToken(attribute.value, encryptedDigest);
        } else {
            (void)authenticode::VerifyCountersignature(attribute.value, signedData);
        }
    }
}

// The signature and the ones nested in it.
inline void ReadSignatures(std::span<const std::uint8_t> signedData) {
    ReadOneSignature(signedData);
    for (const auto& nested : authenticode::NestedSignatures(signedData)) ReadOneSignature(nested);
}

// Every signature the trust provider finds in the file with the hash-only check, and the primary one with the
// full judgement.
inline void VerifyAsFile(std::span<const std::uint8_t> file) {
    (void)platform::testing::FuzzMachineRoot::Path();
    const auto first = trust::VerifyFileSignature(file, 0, trust::kProviderHashOnly, kJudgedAt);
    for (std::uint32_t index = 1; index <= first.secondarySignatures; ++index) {
        const auto answer = trust::VerifyFileSignature(file, index, trust::kProviderHashOnly, kJudgedAt);
        if (answer.secondarySignatures != first.secondarySignatures) std::abort();
    }
    // Nothing is trusted on an empty machine: a full judgement never passes.
    const auto judged = trust::VerifyFileSignature(file, 0, trust::kProviderRevocationCheckNone, kJudgedAt);
    if (judged.result == 0 || judged.secondarySignatures != first.secondarySignatures) std::abort();
}

}  // namespace platform::fuzzing
