/*
 * Judges a signer's certificate by building its chain and comparing the chain's end with a list of
 * accepted root thumbprints. ChainPass does one complete judgement and also reports whether ECDSA
 * signatures occur in the chain. SignerChainPasses runs it once with the certificates that came
 * with the signature and, if ECDSA was seen, again without them. Both passes use the same time and
 * the same roots.
 */
#include "XmlUpdater/Trust/SignerChainCheck.h"

#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "core_tech/error_report.h"
#include "platform/trust/CertificateChain.h"

#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

namespace XMLUpdater::v3::NTrust {
namespace {

namespace certificates = platform::certificates;

constexpr std::array<const char*, 5> kEcdsaSignatureAlgorithms = {
    "1.2.840.10045.4.1", "1.2.840.10045.4.3.2", "1.2.840.10045.4.3.3", "1.2.840.10045.4.3.4", "1.2.840.10045.4.3"};

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

// Looks at the algorithm that signed this certificate, which is its issuer's choice, not at the
// certificate's own key type.
bool IsEcdsaSigned(const std::vector<std::uint8_t>& der) {
    const unsigned char* at = der.data();
    const std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
    if (!certificate) return false;
    const X509_ALGOR* algorithm = nullptr;
    // The algorithm and the object taken from it are borrowed from the certificate, so they are
    // used only while it lives.
    X509_get0_signature(nullptr, &algorithm, certificate.get());
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    char text[128] = {};
    // The last argument asks for the dotted number instead of a name, since the table above holds
    // numbers.
    if (object == nullptr || OBJ_obj2txt(text, sizeof text, object, 1) <= 0) return false;
    const std::string oid(text);
    // A substring search, so the entry ending in 4.3 also covers longer numbers below it, such as
    // 1.2.840.10045.4.3.1.
    return std::any_of(kEcdsaSignatureAlgorithms.begin(), kEcdsaSignatureAlgorithms.end(),
                       [&](const char* ecdsa) { return oid.find(ecdsa) != std::string::npos; });
}

bool IsAcceptedRoot(const std::vector<std::uint8_t>& der, const std::vector<Thumbprint>& roots) {
    Thumbprint thumbprint{};
    // The thumbprint is the SHA-1 of the whole encoded certificate, so one differing byte makes it
    // another root. With an empty list no chain passes.
    SHA1(der.data(), der.size(), thumbprint.data());
    return std::find(roots.begin(), roots.end(), thumbprint) != roots.end();
}

// One pass of the chain check; `ecdsa` tells whether a certificate of the chain is ECDSA-signed.
bool ChainPass(std::span<const std::uint8_t> signer, const std::vector<std::span<const std::uint8_t>>& bag,
               std::time_t at, const std::vector<Thumbprint>& roots, bool& ecdsa) {
    const auto chain = certificates::BuildChain(signer, bag, at, certificates::ChainUsage::CodeSigning);
    // The emptiness test also makes the later back() valid.
    if (!chain || chain->certificates.empty()) return false;
    // An expired or not-yet-valid certificate alone does not refuse the signer.
    if ((chain->errorStatus & ~certificates::kTrustIsNotTimeValid) != 0) return false;
    ecdsa = std::any_of(chain->certificates.begin(), chain->certificates.end(), IsEcdsaSigned);
    if (!IsAcceptedRoot(chain->certificates.back(), roots)) return false;
    const std::int32_t policy = certificates::VerifyChainPolicy(*chain);
    // The policy check reports expiry through its own code, so it has to be tolerated here as
    // well, or the mask above would have no effect.
    return policy == 0 || policy == certificates::kCertExpired;
}

}  // namespace

bool SignerChainPasses(std::span<const std::uint8_t> signer, const std::vector<std::span<const std::uint8_t>>& bag,
                       std::time_t at, const std::vector<Thumbprint>& roots) noexcept {
    try {
        bool ecdsa = false;
        if (!ChainPass(signer, bag, at, roots, ecdsa)) return false;
        if (!ecdsa) return true;
        bool unused = false;
        // The empty bag means an intermediate supplied only by the signature cannot complete the
        // chain this time. The flag of this pass is ignored because no third pass follows.
        return ChainPass(signer, {}, at, roots, unused);
    } catch (...) {
        XMLUPDATER_LOG(1, L"SignerChainCheck", L"XMLUpdater::v3::NTrust::SignerChainPasses",
                       L"The signer's chain could not be checked and is refused: %s",
                       core_tech::v1::describe_current_exception().c_str());
        return false;
    }
}

}  // namespace XMLUpdater::v3::NTrust
