#include "CertificateFactory.h"
#include "platform/src/trust/SignerSignature.h"
#include "platform/trust/AuthenticodeSignature.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

namespace authenticode = platform::authenticode;
namespace certs = platform::testing;
using Bytes = std::vector<std::uint8_t>;
using authenticode::SignerCheck;

struct DetachedSignedDataFree { void operator()(PKCS7* p7) const { PKCS7_free(p7); } };

// A detached SignedData over `content` by one signer, with or without authenticated attributes.
Bytes SignDetached(const certs::Issued& signer, const EVP_MD* md, bool attributes, const Bytes& content) {
    const int flags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_PARTIAL | (attributes ? 0 : PKCS7_NOATTR);
    std::unique_ptr<PKCS7, DetachedSignedDataFree> p7(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags));
    std::unique_ptr<BIO, certs::BioFree> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!p7 || !data || PKCS7_sign_add_signer(p7.get(), signer.cert.get(), signer.key.get(), md, flags) == nullptr ||
        PKCS7_final(p7.get(), data.get(), flags) != 1) {
        return {};
    }
    Bytes der(static_cast<std::size_t>(i2d_PKCS7(p7.get(), nullptr)));
    unsigned char* out = der.data();
    i2d_PKCS7(p7.get(), &out);
    return der;
}

// Signatures by an RSA and an EC key, over two digests, with and without authenticated attributes, checked in
// turns: each check must use its own key and digest, whatever was checked before it on the thread, and a failed
// check must not spoil the next good one.
TEST(SignerSignature, EachSignerKeyAndDigestIsJudgedOnItsOwn) {
    struct Signer {
        const char* name;
        certs::Issued issued;
    };
    const Signer signers[] = {
        {"rsa", certs::LoadBuildCertificate("maker")},
        {"ec", certs::Issue("Signer EC", nullptr, -1, 30, certs::kCodeSigningLeaf)},
    };
    const Bytes content = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'};
    Bytes other = content;
    other.back() ^= 0x01;

    struct Case {
        std::string name;
        Bytes signature;
        bool attributes;
    };
    std::vector<Case> cases;
    for (const auto& signer : signers) {
        ASSERT_TRUE(signer.issued.key && signer.issued.cert) << signer.name;
        for (const EVP_MD* md : {EVP_sha256(), EVP_sha384()}) {
            for (const bool attributes : {true, false}) {
                Case made{std::string(signer.name) + "/" + EVP_MD_get0_name(md) + (attributes ? "/attributes" : ""),
                          SignDetached(signer.issued, md, attributes, content), attributes};
                ASSERT_FALSE(made.signature.empty()) << made.name;
                cases.push_back(std::move(made));
            }
        }
    }
    const auto allValid = [&](const char* when) {
        for (int round = 0; round < 2; ++round) {
            for (const auto& c : cases) {
                SCOPED_TRACE(c.name + " " + when + " round " + std::to_string(round));
                EXPECT_EQ(authenticode::CheckDetachedSigner(c.signature, content), SignerCheck::Valid);
            }
        }
    };
    allValid("first");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Other content: the signed message digest no longer matches it; without attributes the signature is
        // over the content's digest itself.
        EXPECT_EQ(authenticode::CheckDetachedSigner(c.signature, other),
                  c.attributes ? SignerCheck::BadDigest : SignerCheck::BadSignature);
        // The signature value ends the blob.
        Bytes broken = c.signature;
        broken[broken.size() - 3] ^= 0x01;
        EXPECT_EQ(authenticode::CheckDetachedSigner(broken, content), SignerCheck::BadSignature);
    }
    allValid("after the failures");
}

// A signature that held is remembered; what is remembered must be that signature by that key over that digest with
// that algorithm, and nothing else: the same signer's bytes checked with another certificate's key (RSA or EC), with
// another digest algorithm or over another digest still fail, before and after the good check.
TEST(SignerSignature, ARememberedSignatureHoldsOnlyForItsOwnKeyDigestAndAlgorithm) {
    const certs::Issued maker = certs::LoadBuildCertificate("maker");
    const certs::Issued otherRsa = certs::LoadBuildCertificate("code-ca");
    const certs::Issued otherEc = certs::Issue("Signer EC", nullptr, -1, 30, certs::kCodeSigningLeaf);
    ASSERT_TRUE(maker.cert && otherRsa.cert && otherEc.cert);
    const Bytes content = {'r', 'e', 'm', 'e', 'm', 'b', 'e', 'r', 'e', 'd'};
    // Without authenticated attributes the signature is over the content's digest itself.
    const Bytes der = SignDetached(maker, EVP_sha256(), false, content);
    const unsigned char* in = der.data();
    std::unique_ptr<PKCS7, DetachedSignedDataFree> p7(d2i_PKCS7(nullptr, &in, static_cast<long>(der.size())));
    ASSERT_TRUE(p7);
    const PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    ASSERT_NE(signer, nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr), 1);
    const std::span<const std::uint8_t> contentDigest(digest, length);
    Bytes otherDigest(contentDigest.begin(), contentDigest.end());
    otherDigest[0] ^= 0x01;

    const auto check = [&](X509* certificate, const EVP_MD* md, std::span<const std::uint8_t> signed_) {
        return authenticode::detail::VerifySignerInfo(*signer, certificate, md, signed_);
    };
    const auto othersFail = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(check(otherRsa.cert.get(), EVP_sha256(), contentDigest), SignerCheck::BadSignature);
        EXPECT_EQ(check(otherEc.cert.get(), EVP_sha256(), contentDigest), SignerCheck::BadSignature);
        EXPECT_EQ(check(maker.cert.get(), EVP_sha384(), contentDigest), SignerCheck::BadSignature);
        EXPECT_EQ(check(maker.cert.get(), EVP_sha256(), otherDigest), SignerCheck::BadSignature);
    };
    othersFail("before the good check");
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(check(maker.cert.get(), EVP_sha256(), contentDigest), SignerCheck::Valid) << "round " << round;
    }
    othersFail("after the good check");
}

}  // namespace
