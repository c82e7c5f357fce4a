// The records made of certificates: the signature hash is the digest of the signed part exactly as it was encoded.
#include "core-tech/src/crypto_certificate_info.h"

#include "platform/tests/CertificateFactory.h"
#include "platform/trust/CertificateChain.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
struct CertFree { void operator()(X509* cert) const { X509_free(cert); } };

// `der` with the short-form length of the element whose tag is at `at` written in the long form, and the lengths
// of the two sequences around it (each in the two-byte long form) grown by the one byte.
Bytes WithLongFormLength(const Bytes& der, std::size_t at) {
    Bytes out(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    out.push_back(0x81);
    out.insert(out.end(), der.begin() + static_cast<std::ptrdiff_t>(at) + 1, der.end());
    for (const std::size_t lengthAt : {std::size_t{2}, std::size_t{6}}) {
        const unsigned length = (unsigned{out[lengthAt]} << 8 | out[lengthAt + 1]) + 1;
        out[lengthAt] = static_cast<std::uint8_t>(length >> 8);
        out[lengthAt + 1] = static_cast<std::uint8_t>(length);
    }
    return out;
}

// The signed part of a certificate's encoding: the first element of its outer sequence, as it stands.
Bytes SignedPart(const Bytes& der) {
    const std::size_t start = 4;  // the outer sequence's two-byte long-form header
    const std::size_t length = std::size_t{der[start + 2]} << 8 | der[start + 3];
    return Bytes(der.begin() + static_cast<std::ptrdiff_t>(start), der.begin() + static_cast<std::ptrdiff_t>(start + 4 + length));
}

Bytes Sha256(const Bytes& bytes) {
    Bytes digest(32);
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
}

TEST(CertificateInfo, SignatureHashIsTheDigestOfTheSignedPartAsEncodedEvenWhenNotCanonical) {
    const Bytes canonical = platform::testing::LoadBuildCertificate("maker").Der();
    ASSERT_EQ(canonical[0], 0x30);
    ASSERT_EQ(canonical[1], 0x82);  // both sequences carry two-byte lengths
    ASSERT_EQ(canonical[4], 0x30);
    ASSERT_EQ(canonical[5], 0x82);
    ASSERT_EQ(canonical[8], 0xA0);  // the version: [0] { INTEGER 2 }
    ASSERT_EQ(canonical[10], 0x02);
    // The version's [0] wrapper with a long-form length: decodable, but not what the encoder writes.
    const Bytes looseVersion = WithLongFormLength(canonical, 8);
    ASSERT_EQ(looseVersion.size(), canonical.size() + 1);
    for (const Bytes* der : {&canonical, &looseVersion}) {
        const unsigned char* cursor = der->data();
        std::unique_ptr<X509, CertFree> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der->size())));
        ASSERT_TRUE(certificate);
        const auto record = core_tech::v1::crypto::detail::make_certificate_info(certificate.get(), nullptr);
        ASSERT_TRUE(record);
        EXPECT_EQ((*record)->signature_hash, Sha256(SignedPart(*der)));
        // Reading the record left the certificate's own encoding as it was decoded.
        EXPECT_EQ(platform::certificates::EncodeCertificate(certificate.get()), *der);
    }
}

TEST(CertificateInfo, ARecordReadAgainIsTheSameRecordFieldForField) {
    for (const char* name : {"maker", "code-ca", "root-ca", "timestamping"}) {
        SCOPED_TRACE(name);
        const auto certificate = platform::testing::LoadBuildCertificate(name);
        bool firstEv = true;
        bool againEv = true;
        const auto first = core_tech::v1::crypto::detail::make_certificate_info(certificate.cert.get(), &firstEv);
        const auto again = core_tech::v1::crypto::detail::make_certificate_info(certificate.cert.get(), &againEv);
        ASSERT_TRUE(first && again);
        const auto& a = **first;
        const auto& b = **again;
        EXPECT_NE(&a, &b);
        EXPECT_EQ(a.subject_name, b.subject_name);
        EXPECT_EQ(a.issuer_name, b.issuer_name);
        EXPECT_EQ(a.subject_dn, b.subject_dn);
        EXPECT_EQ(a.serial_number, b.serial_number);
        EXPECT_EQ(a.signature_hash, b.signature_hash);
        EXPECT_EQ(a.not_before, b.not_before);
        EXPECT_EQ(a.not_after, b.not_after);
        EXPECT_EQ(a.thumbprint, b.thumbprint);
        EXPECT_EQ(a.public_key_sha1, b.public_key_sha1);
        EXPECT_EQ(a.enhanced_key_usages, b.enhanced_key_usages);
        EXPECT_EQ(a.issuer, nullptr);
        EXPECT_EQ(b.issuer, nullptr);
        EXPECT_EQ(firstEv, againEv);
        EXPECT_FALSE(a.subject_name.empty());
        EXPECT_EQ(a.thumbprint.size(), 20u);
    }
}

}  // namespace
