/*
 * Decides whether a file may be used, given its path, an open descriptor or bytes already in
 * memory. Each IsFileTrusted overload first asks an installed host validator, whose answer is
 * final, and otherwise runs the engine's own check with freshly loaded settings and the current
 * time. The IsFileSignedByAcceptedSigner overloads bring their input down to bytes for
 * IsSignedByAcceptedSigner, which verifies the embedded signature, finds the signer's certificate
 * and passes it to SignerChainPasses. Exceptions from the validator or the signature check are
 * caught, logged and turned into a refusal.
 */
#include "XmlUpdater/Trust/FileTrust.h"

#include "XmlUpdater/Engine/FileValidatorSlot.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/Trust/SignerChainCheck.h"
#include "core_tech/certificate_names.h"
#include "core_tech/error_report.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/text/TextEncoding.h"
#include "platform/trust/CertificateChain.h"
#include "platform/trust/CodeTrust.h"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace XMLUpdater::v3 {
namespace NTrust {
using platform::certificates::EncodeCertificate;

namespace {

namespace trust = platform::trust;

using Bytes = std::vector<std::uint8_t>;

// Lets a unique_ptr release the parsed message on each of the many early returns.
struct Pkcs7Free {
    void operator()(PKCS7* message) const { PKCS7_free(message); }
};

std::optional<Bytes> ReadWholeFile(int descriptor) {
    int error = 0;
    std::uint64_t size = 0;
    // Where size_t has 32 bits, a size of 4294967306 would narrow to 10 and only the first bytes
    // would be judged, so such a file is refused.
    if (!platform::GetFileSize(descriptor, size, error) || size > std::numeric_limits<std::size_t>::max()) {
        return std::nullopt;
    }
    Bytes bytes(static_cast<std::size_t>(size));
    if (!platform::ReadFileFromStart(descriptor, reinterpret_cast<char*>(bytes.data()), bytes.size(), error)) {
        return std::nullopt;
    }
    return bytes;
}

// The descriptor is closed when this returns; only the bytes live on.
std::optional<Bytes> ReadWholeFile(const std::wstring& path) {
    int error = 0;
    const platform::UniqueFd file = platform::OpenFileForReading(platform::WideToUtf8(path), error);
    if (!file) return std::nullopt;
    return ReadWholeFile(file.Get());
}

// All conditions must hold together: a signature the provider accepts, a first signer whose
// certificate is in the message, an accepted name, and a chain that passes. Any missing piece
// returns false without a log line here.
bool IsSignedByAcceptedSigner(std::span<const std::uint8_t> file, const TrustSettings& settings, std::time_t now) {
    // Hash-only verification of the embedded signature; the signer and its chain are judged below.
    const trust::TrustAnswer answer = trust::VerifyFileSignature(
        file, 0, trust::kProviderHashOnly | trust::kProviderRevocationCheckNone | trust::kProviderNoPolicyUsage,
        now);
    if (!answer.signature) return false;
    const Bytes& signedData = answer.signature->signedData;
    // d2i_PKCS7 moves the pointer it is given, so it gets a copy and signedData keeps its start.
    const unsigned char* at = signedData.data();
    const std::unique_ptr<PKCS7, Pkcs7Free> message(d2i_PKCS7(nullptr, &at, static_cast<long>(signedData.size())));
    // The type test must come before d.sign is touched: d is a union, and that member is
    // meaningful only for signed data.
    if (!message || !PKCS7_type_is_signed(message.get()) || message->d.sign == nullptr) return false;
    // The bag, the signer list and the certificate found below belong to message and must not be
    // freed or used after it.
    STACK_OF(X509)* bag = message->d.sign->cert;
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(message.get());
    if (bag == nullptr || signers == nullptr) return false;

    std::vector<Bytes> bagDer;
    for (int i = 0; i < sk_X509_num(bag); ++i) bagDer.push_back(EncodeCertificate(sk_X509_value(bag, i)));
    // The spans only point into bagDer, which therefore has to stay unchanged until the chain
    // check is done.
    const std::vector<std::span<const std::uint8_t>> bagSpans(bagDer.begin(), bagDer.end());
    // Only a timestamp whose own signature held moves the judgement to the time of signing; an unverified
    // counter-signature's time is not believed.
    const std::time_t signedAt = trust::UnixFromFileTime(answer.signature->verifyAsOf);

    // Only the first signer's own signature is checked by the trust provider; a further signer info could name
    // a maker certificate copied into the bag without ever having signed, so it is never accepted.
    if (sk_PKCS7_SIGNER_INFO_num(signers) < 1) return false;
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    if (signer == nullptr || signer->issuer_and_serial == nullptr) return false;
    // The signer info holds only the issuer and serial number of its certificate, so the
    // certificate itself is looked up in the bag. If it was not included, the file is refused.
    X509* certificate = X509_find_by_issuer_and_serial(bag, signer->issuer_and_serial->issuer,
                                                       signer->issuer_and_serial->serial);
    if (certificate == nullptr) return false;
    const std::wstring name = core_tech::v1::crypto::simple_display_name(X509_get_subject_name(certificate));
    // An unnamed signer is refused before the comparison, so even an empty entry in the settings
    // could not match it.
    if (name.empty()) return false;
    // The name must match an entry exactly, including case; an empty list accepts nobody.
    if (std::find(settings.signerNames.begin(), settings.signerNames.end(), name) == settings.signerNames.end()) {
        return false;
    }
    if (!SignerChainPasses(EncodeCertificate(certificate), bagSpans, signedAt, settings.rootThumbprints)) return false;
    // A readable signature with a passing chain is not enough: the provider's own verdict on the
    // file must be 0 as well.
    return answer.result == 0;
}

// A check that failed with an exception refuses the file; the failure is logged here, where it happened.
bool RefusedOnException(const wchar_t* function, const std::wstring& path) noexcept {
    XMLUPDATER_LOG(1, L"FileTrust", function, L"The trust check of %s failed and refuses the file: %s", path.c_str(),
                   core_tech::v1::describe_current_exception().c_str());
    return false;
}

}  // namespace

bool IsFileSignedByAcceptedSigner(const std::wstring& path, const TrustSettings& settings, std::time_t now) noexcept {
    try {
        const std::optional<Bytes> file = ReadWholeFile(path);
        // An unreadable file yields no bytes, and the short circuit then makes the answer false.
        return file && IsSignedByAcceptedSigner(*file, settings, now);
    } catch (...) {
        return RefusedOnException(L"XMLUpdater::v3::NTrust::IsFileSignedByAcceptedSigner", path);
    }
}

bool IsFileSignedByAcceptedSigner(int descriptor, const TrustSettings& settings, std::time_t now) noexcept {
    if (descriptor < 0) return false;
    try {
        const std::optional<Bytes> file = ReadWholeFile(descriptor);
        return file && IsSignedByAcceptedSigner(*file, settings, now);
    } catch (...) {
        return RefusedOnException(L"XMLUpdater::v3::NTrust::IsFileSignedByAcceptedSigner", L"(open file)");
    }
}

// Works on the caller's memory without copying the file, so the bytes must not change during the
// call.
bool IsFileSignedByAcceptedSigner(std::span<const std::uint8_t> file, const TrustSettings& settings,
                                  std::time_t now) noexcept {
    if (file.empty()) return false;
    try {
        return IsSignedByAcceptedSigner(file, settings, now);
    } catch (...) {
        return RefusedOnException(L"XMLUpdater::v3::NTrust::IsFileSignedByAcceptedSigner", L"(bytes read)");
    }
}

}  // namespace NTrust

bool IsFileTrusted(const std::wstring& path) noexcept {
    if (path.empty()) return false;
    // A refusal by the host's validator stands; the engine's own check is not tried as a second
    // chance.
    if (const auto validator = InstalledFileValidator()) {
        try {
            return validator->Validate(path);
        } catch (...) {
            return NTrust::RefusedOnException(L"XMLUpdater::v3::IsFileTrusted", path);
        }
    }
    return NTrust::IsFileSignedByAcceptedSigner(path, NTrust::LoadTrustSettings(), std::time(nullptr));
}

namespace {

// A host's validator judges the open file; without one, `ownCheck` does.
template <typename OwnCheck>
bool IsOpenFileTrusted(int descriptor, const std::wstring& path, OwnCheck ownCheck) noexcept {
    if (const auto validator = InstalledFileValidator()) {
        try {
            return validator->Validate(descriptor, path);
        } catch (...) {
            return NTrust::RefusedOnException(L"XMLUpdater::v3::IsFileTrusted", path);
        }
    }
    // Runs only without a validator, so the settings that the callers' lambdas load are not
    // touched when a host decides.
    return ownCheck();
}

}  // namespace

bool IsFileTrusted(int descriptor, const std::wstring& path) noexcept {
    // Tested before the validator is asked, so a host never receives an invalid descriptor.
    if (descriptor < 0) return false;
    return IsOpenFileTrusted(descriptor, path, [&] {
        return NTrust::IsFileSignedByAcceptedSigner(descriptor, NTrust::LoadTrustSettings(), std::time(nullptr));
    });
}

bool IsFileTrusted(std::span<const std::uint8_t> bytes, int descriptor, const std::wstring& path) noexcept {
    // The descriptor is required even though the own check needs only the bytes, because a host's
    // validator is handed the descriptor instead.
    if (descriptor < 0 || bytes.empty()) return false;
    return IsOpenFileTrusted(descriptor, path, [&] {
        return NTrust::IsFileSignedByAcceptedSigner(bytes, NTrust::LoadTrustSettings(), std::time(nullptr));
    });
}

}  // namespace XMLUpdater::v3
