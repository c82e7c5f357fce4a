#include "CertificateFactory.h"
#include "platform/trust/AuthenticodeSignature.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <memory>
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

}  // namespace
