// Decoding of SignedData blobs: the certificates of the bag are shared with earlier blobs of the thread, and every
// blob, well-formed or damaged, decodes to what the plain decoder makes of it.
#include "CertificateFactory.h"
#include "platform/trust/SignedDataCache.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::authenticode::SignedDataCache;
using platform::testing::BioFree;
using platform::testing::Issue;
using platform::testing::Issued;
using platform::testing::kCa;
using platform::testing::kCodeSigningLeaf;

// Lets a unique_ptr own a PKCS7, so that a test leaving early through an ASSERT still frees it.
struct Pkcs7Free { void operator()(PKCS7* p7) const { PKCS7_free(p7); } };
// Frees the stack alone and not the certificates on it: Sign pushes root_'s certificate without
// taking a reference, so freeing the elements too would release one the fixture still owns.
struct StackFree { void operator()(STACK_OF(X509)* stack) const { sk_X509_free(stack); } };

// Encodes in two passes, the first with no output to learn the length. i2d_PKCS7 moves the pointer
// it is given, hence the separate `out`. A null structure gives empty bytes, so a failed decoding
// can be compared like any other result.
Bytes Encode(PKCS7* p7) {
    const int length = p7 != nullptr ? i2d_PKCS7(p7, nullptr) : 0;
    if (length <= 0) return {};
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    i2d_PKCS7(p7, &out);
    return der;
}

// What the plain decoder makes of the bytes, encoded again; empty when they do not decode.
Bytes PlainDecoding(const Bytes& der) {
    // d2i_PKCS7 moves the cursor and stops at the end of the outer structure, so bytes after it
    // are not an error and are missing from the new encoding.
    const unsigned char* cursor = der.data();
    std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size())));
    return Encode(p7.get());
}

class SignedDataDecode : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = Issue("Decode Root", nullptr, -1, 30, kCa);
        maker_ = Issue("Decode Maker", &root_, -1, 30, kCodeSigningLeaf);
    }

    // `content` signed by the maker, with the root in the bag; `flags` as PKCS7_sign takes them.
    PKCS7* Sign(const std::string& content, int flags) const {
        // The BIO reads `content` in place, so the string must outlive it.
        std::unique_ptr<BIO, BioFree> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
        std::unique_ptr<STACK_OF(X509), StackFree> extra(sk_X509_new_null());
        sk_X509_push(extra.get(), root_.cert.get());
        // The caller owns the result. The signer's certificate goes into the bag before the extra
        // ones, and PKCS7_NOCERTS leaves out both. PKCS7_BINARY keeps line endings in the content
        // from being translated.
        return PKCS7_sign(maker_.cert.get(), maker_.key.get(), extra.get(), data.get(), flags | PKCS7_BINARY);
    }

    Bytes SignedDer(const std::string& content, int flags = 0) const {
        std::unique_ptr<PKCS7, Pkcs7Free> p7(Sign(content, flags));
        return Encode(p7.get());
    }

    // The indefinite-length form a streaming signer writes.
    Bytes StreamedDer(const std::string& content) const {
        // With PKCS7_STREAM the signing call returns before the content is read and digested; that
        // happens while the structure is written, which is why the content is supplied again
        // through a BIO of its own.
        std::unique_ptr<PKCS7, Pkcs7Free> p7(Sign(content, PKCS7_STREAM));
        std::unique_ptr<BIO, BioFree> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
        std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
        if (!p7 || i2d_PKCS7_bio_stream(out.get(), p7.get(), data.get(), PKCS7_STREAM | PKCS7_BINARY) != 1) return {};
        char* bytes = nullptr;
        const long size = BIO_get_mem_data(out.get(), &bytes);
        // BIO_get_mem_data only lends the BIO's buffer, so the bytes are copied before `out` is
        // freed.
        return Bytes(bytes, bytes + size);
    }

    Issued root_;
    Issued maker_;
};

TEST_F(SignedDataDecode, BlobsOfOneSignerShareTheDecodedCertificatesOfTheirBags) {
    const Bytes first = SignedDer("the first file's digest");
    const Bytes second = SignedDer("the second file's digest");
    // Different blobs, so equal certificate pointers below cannot come from one blob simply being
    // decoded twice.
    ASSERT_NE(first, second);
    const auto one = SignedDataCache::Decode(first);
    const auto other = SignedDataCache::Decode(second);
    ASSERT_TRUE(one && other);
    const STACK_OF(X509)* oneBag = one->d.sign->cert;
    const STACK_OF(X509)* otherBag = other->d.sign->cert;
    ASSERT_EQ(sk_X509_num(oneBag), 2);
    ASSERT_EQ(sk_X509_num(otherBag), 2);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Compares addresses: the same X509 object must stand in both bags, not merely an equal
        // one. The next check compares contents, with the maker first and the root second.
        EXPECT_EQ(sk_X509_value(oneBag, i), sk_X509_value(otherBag, i)) << "each blob decoded the certificate anew";
        EXPECT_EQ(X509_cmp(sk_X509_value(oneBag, i), i == 0 ? maker_.cert.get() : root_.cert.get()), 0);
    }
}

TEST_F(SignedDataDecode, EveryFormDecodesAsThePlainDecoderDoes) {
    const Bytes signedBlob = SignedDer("a digest");
    Bytes trailing = signedBlob;
    trailing.insert(trailing.end(), {0x00, 0x00, 0x05});
    // `decodes` states the outcome by itself; without it, two decoders that both refused a good
    // form would agree on empty bytes and pass.
    const struct {
        const char* form;
        Bytes der;
        bool decodes;
    } cases[] = {
        {"with a bag", signedBlob, true},
        {"without a bag", SignedDer("a digest", PKCS7_NOCERTS), true},
        {"with bytes after it", trailing, true},
        {"of indefinite lengths", StreamedDer("a digest"), true},
        {"cut short", Bytes(signedBlob.begin(), signedBlob.end() - 40), false},
        {"empty", Bytes{}, false},
    };
    for (const auto& form : cases) {
        SCOPED_TRACE(form.form);
        const auto decoded = SignedDataCache::Decode(form.der);
        EXPECT_EQ(decoded != nullptr, form.decodes);
        EXPECT_EQ(Encode(decoded.get()), PlainDecoding(form.der));
    }
}

TEST_F(SignedDataDecode, EveryDamagedByteDecodesAsThePlainDecoderDecodesIt) {
    const Bytes good = SignedDer("a digest");
    ASSERT_FALSE(good.empty());
    int decodedDamaged = 0;
    for (std::size_t at = 0; at < good.size(); ++at) {
        // Flips the lowest and the highest bit of each byte in turn. The leading SEQUENCE tag
        // 0x30, for instance, becomes 0x31 and then 0xB0, so tags and lengths are hit as well as
        // values.
        for (const std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
            Bytes damaged = good;
            damaged[at] ^= mask;
            const auto decoded = SignedDataCache::Decode(damaged);
            const Bytes plain = PlainDecoding(damaged);
            // A damaged certificate answered with an intact one decoded in an earlier round would
            // show here, as its bytes would differ.
            ASSERT_EQ(Encode(decoded.get()), plain) << "byte " << at << " xor " << int(mask);
            if (!plain.empty()) ++decodedDamaged;
        }
    }
    // Most damage lands in values, which still decode: both paths were compared on decoded structures.
    EXPECT_GT(decodedDamaged, 0);
}

}  // namespace
