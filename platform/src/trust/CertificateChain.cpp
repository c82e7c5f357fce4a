/*
 * Builds the chain of a signer's certificate with OpenSSL and reduces what is wrong with it to
 * status bits, then to one result code. BuildChain asks ChainCache first, then LinkedChains, and
 * runs Link only when neither has an answer. Link leaves time out of its verdict and records each
 * certificate's validity instead, so one linked chain can be judged at many times.
 * VerifyChainPolicy turns the finished status into the code that callers report.
 */
#include "platform/trust/CertificateChain.h"

#include "DecodedCertificates.h"
#include "LinkedChains.h"
#include "platform/trust/ChainCache.h"
#include "TrustedRootStore.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

namespace platform::certificates {
namespace {

struct CertFree { void operator()(X509* cert) const { X509_free(cert); } };
// Frees the certificates along with the stack, so the stack must own a reference to each one it
// holds.
struct StackFree { void operator()(STACK_OF(X509)* stack) const { sk_X509_pop_free(stack, X509_free); } };
struct ContextFree { void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); } };
using CertPtr = std::unique_ptr<X509, CertFree>;

CertPtr Decode(std::span<const std::uint8_t> der) { return CertPtr(DecodedCertificates::Decode(der)); }

// Several OpenSSL errors share one bit. Link switches the engine's time check off, so the time bit
// is not expected from here but from the validity periods.
std::uint32_t StatusOf(int error) {
    switch (error) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return kTrustIsNotTimeValid;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
            return kTrustIsNotSignatureValid;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        // The chain does end in a self-signed certificate, just not a trusted one, which is kept
        // apart from a chain that ends nowhere.
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return kTrustIsUntrustedRoot;
        case X509_V_ERR_CERT_REVOKED:
            return kTrustIsRevoked;
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
            return kTrustInvalidBasicConstraints;
        case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
            return kTrustInvalidExtension;
        default:
            // Issuer missing and anything the engine cannot place: the chain does not reach a trusted root.
            return kTrustIsPartialChain;
    }
}

// Collects every error instead of stopping at the first, so the whole status is known.
int CollectErrors(int ok, X509_STORE_CTX* context) {
    if (ok == 0) {
        // Slot 0 holds the address of the status word; Link must set it before verifying, as it is
        // used here without a null check.
        auto* status = static_cast<std::uint32_t*>(X509_STORE_CTX_get_ex_data(context, 0));
        *status |= StatusOf(X509_STORE_CTX_get_error(context));
    }
    return 1;
}

// Validity periods include both their ends (the engine's own check would count the last second as expired).
LinkedChain::Validity ValidityOf(X509* certificate) {
    std::tm notBefore{};
    std::tm notAfter{};
    if (ASN1_TIME_to_tm(X509_get0_notBefore(certificate), &notBefore) != 1 ||
        ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &notAfter) != 1) {
        return {};
    }
    // Certificate times are UTC; mktime would shift them by the local zone.
    return {true, timegm(&notBefore), timegm(&notAfter)};
}

// Passes on the wanted usage or on the "any" usage. A certificate limited to server authentication
// has neither bit and fails.
bool ValidFor(X509* certificate, ChainUsage usage) {
    const std::uint32_t usages = X509_get_extended_key_usage(certificate);  // all bits when unrestricted
    const std::uint32_t wanted = usage == ChainUsage::CodeSigning ? XKU_CODE_SIGN : XKU_TIMESTAMP;
    return (usages & (wanted | XKU_ANYEKU)) != 0;
}

// The chain of `signer` as the engine links it under `roots`, before any time is judged.
std::optional<LinkedChain> Link(std::span<const std::uint8_t> signer,
                                const std::vector<std::span<const std::uint8_t>>& additional,
                                const std::shared_ptr<X509_STORE>& roots, ChainUsage usage) {
    const CertPtr leaf = Decode(signer);
    if (!leaf) return std::nullopt;
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    for (const auto& der : additional) {
        // The stack takes over the certificate only if the push succeeds, so it is released
        // afterwards; otherwise CertPtr still frees it. One that does not decode is skipped: if
        // the chain needed it, the gap shows up as a partial chain.
        if (CertPtr certificate = Decode(der); certificate && sk_X509_push(untrusted.get(), certificate.get()) > 0) {
            certificate.release();
        }
    }
    // The context borrows the leaf, the stack and the roots. Declared after the first two, it is
    // destroyed before them.
    std::unique_ptr<X509_STORE_CTX, ContextFree> context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), roots.get(), leaf.get(), untrusted.get()) != 1) {
        return std::nullopt;
    }
    LinkedChain chain;
    X509_STORE_CTX_set_ex_data(context.get(), 0, &chain.errorStatus);
    X509_STORE_CTX_set_verify_cb(context.get(), CollectErrors);
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    // Without this flag, a chain kept for reuse would carry the time errors of the moment it was
    // linked.
    X509_VERIFY_PARAM_set_flags(parameters, X509_V_FLAG_NO_CHECK_TIME);
    // The result is ignored because CollectErrors overrules each failure; what went wrong is in
    // errorStatus.
    X509_verify_cert(context.get());
    // Verification can leave entries in the thread's error queue, where a later OpenSSL call could
    // mistake them for its own.
    ERR_clear_error();

    // Borrowed from the context, so it is not freed here. The signer comes first, and validity and
    // certificates are filled in step, so equal indexes belong together.
    STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(context.get());
    const int count = built != nullptr ? sk_X509_num(built) : 0;
    for (int i = 0; i < count; ++i) {
        X509* certificate = sk_X509_value(built, i);
        // Each certificate counts, not just the signer's: an issuer limited to other usages marks
        // the whole chain.
        if (!ValidFor(certificate, usage)) chain.errorStatus |= kTrustIsNotValidForUsage;
        chain.validity.push_back(ValidityOf(certificate));
        auto der = EncodeCertificate(certificate);
        if (der.empty()) return std::nullopt;
        chain.certificates.push_back(std::move(der));
    }
    if (chain.certificates.empty()) {
        // The engine gave up before linking anything: the signer alone, going nowhere.
        chain.certificates.emplace_back(signer.begin(), signer.end());
        chain.errorStatus |= kTrustIsPartialChain;
        if (!ValidFor(leaf.get(), usage)) chain.errorStatus |= kTrustIsNotValidForUsage;
        chain.validity.push_back(ValidityOf(leaf.get()));
    }
    return chain;
}

}  // namespace

std::optional<CertificateChain> BuildChain(std::span<const std::uint8_t> signer,
                                           const std::vector<std::span<const std::uint8_t>>& additional,
                                           std::optional<std::time_t> at, ChainUsage usage) {
    // A chain judged now is never taken from the check's cache: its time moves.
    if (at) {
        if (auto kept = ChainCache::Find(signer, additional, *at, usage)) return kept;
    }
    const auto roots = TrustedRootStore::Current();
    // No roots means no verdict at all, which callers can tell from a chain that was judged and
    // found bad.
    if (!roots) return std::nullopt;
    // Roots and usage are part of the lookup because the status that Link gives depends on both.
    std::optional<LinkedChain> linked = LinkedChains::Find(roots, signer, additional, usage);
    if (!linked) {
        linked = Link(signer, additional, roots, usage);
        if (!linked) return std::nullopt;
        LinkedChains::Keep(roots, signer, additional, usage, *linked);
    }
    CertificateChain chain = linked->At(at ? *at : std::time(nullptr));
    if (at) ChainCache::Keep(signer, additional, *at, usage, chain);
    return chain;
}

// Several bits may be set but one code is returned, so the order of the tests decides. A chain
// that is both out of date and ends in an untrusted root gives kCertUntrustedRoot, not
// kCertExpired.
std::int32_t VerifyChainPolicy(const CertificateChain& chain) {
    const std::uint32_t status = chain.errorStatus;
    if ((status & kTrustIsNotSignatureValid) != 0) return kTrustCertSignature;
    if ((status & kTrustIsUntrustedRoot) != 0) return kCertUntrustedRoot;
    if ((status & kTrustIsPartialChain) != 0) return kCertChaining;
    if ((status & kTrustInvalidBasicConstraints) != 0) return kTrustBasicConstraints;
    if ((status & kTrustInvalidExtension) != 0) return kCertCritical;
    if ((status & kTrustIsNotTimeValid) != 0) return kCertExpired;
    if ((status & kTrustIsNotValidForUsage) != 0) return kCertWrongUsage;
    if ((status & kTrustIsRevoked) != 0) return kCertRevoked;
    return 0;
}

// The caller owns the result and must free it with X509_free, as CertPtr does above.
X509* DecodeCertificate(std::span<const std::uint8_t> der) { return DecodedCertificates::Decode(der); }

std::vector<std::uint8_t> EncodeCertificate(X509* certificate) {
    if (auto kept = DecodedCertificates::EncodingOf(certificate)) return std::move(*kept);
    // With no output buffer, i2d_X509 only reports the length. A null certificate or a failure
    // gives an empty vector.
    const int length = certificate != nullptr ? i2d_X509(certificate, nullptr) : 0;
    if (length <= 0) return {};
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    // i2d_X509 moves the pointer it is given past the bytes written, so it gets a separate one.
    unsigned char* out = der.data();
    i2d_X509(certificate, &out);
    return der;
}

}  // namespace platform::certificates
