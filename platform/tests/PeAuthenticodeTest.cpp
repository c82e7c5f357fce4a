/*
 * Signs a minimal PE image, reads it back and checks the two links of an Authenticode signature
 * separately: the digest in the signature against the image's hash, and the signer against the
 * signature's own content. The usual path is ReadPeLayout, then PeSignatureBlobs, then
 * ReadIndirectData on a blob, with PeImageHash computed under the digest name found there. Other
 * tests damage the headers, the image or the signature to show which step notices.
 */
#include "AuthenticodeTestSupport.h"
#include "platform/trust/AuthenticodeSignature.h"
#include "platform/trust/PeAuthenticode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace authenticode = platform::authenticode;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class PeAuthenticode : public platform::testing::AuthenticodeSigningTest {
protected:
    // Hides the base class's Sign and fixes the suffix to .exe. Extra arguments go on to the
    // signing step, as with "-h" for the digest.
    Bytes Sign(const Bytes& image, const std::vector<std::string>& extra = {}) {
        return AuthenticodeSigningTest::Sign(image, ".exe", extra);
    }
};

// Both checks are needed: the digest ties the signature to this image, and CheckSigner ties the
// signer to that digest. Neither covers the other.
TEST_F(PeAuthenticode, SignedImageCarriesADigestThatMatchesItsImageHash) {
    const Bytes signedImage = Sign(platform::testing::MinimalPe());
    const auto layout = authenticode::ReadPeLayout(signedImage);
    ASSERT_TRUE(layout.has_value());
    const auto blobs = authenticode::PeSignatureBlobs(signedImage, *layout);
    ASSERT_EQ(blobs.size(), 1u);
    const auto indirect = authenticode::ReadIndirectData(blobs[0]);
    ASSERT_TRUE(indirect.has_value());
    EXPECT_EQ(indirect->digestName, "SHA256");
    EXPECT_EQ(authenticode::PeImageHash(signedImage, *layout, indirect->digestName), indirect->digest);
    EXPECT_EQ(authenticode::CheckSigner(blobs[0]), authenticode::SignerCheck::Valid);
}

// Signing fills in the certificate table's directory entry and appends the table, so a hash over
// the whole file would change. Equal hashes show that those parts are left out, without which no
// signature could match the file that carries it.
TEST_F(PeAuthenticode, ImageHashIgnoresChecksumAndCertificateTable) {
    const Bytes unsigned_image = platform::testing::MinimalPe();
    const Bytes signedImage = Sign(unsigned_image);
    const auto unsignedLayout = authenticode::ReadPeLayout(unsigned_image);
    const auto signedLayout = authenticode::ReadPeLayout(signedImage);
    ASSERT_TRUE(unsignedLayout && signedLayout);
    // A size of 0 means that there is no table, which gives an empty list of blobs and not an
    // error.
    EXPECT_EQ(unsignedLayout->certificateTableSize, 0u);
    EXPECT_TRUE(authenticode::PeSignatureBlobs(unsigned_image, *unsignedLayout).empty());
    EXPECT_EQ(authenticode::PeImageHash(unsigned_image, *unsignedLayout, "SHA256"),
              authenticode::PeImageHash(signedImage, *signedLayout, "SHA256"));
}

TEST_F(PeAuthenticode, ATamperedSectionNoLongerMatchesTheSignedDigest) {
    Bytes signedImage = Sign(platform::testing::MinimalPe());
    // Flips one bit in content that the image hash covers. The headers and the table keep their
    // places, so the layout and the blob are still read normally and only the digest comparison
    // fails.
    signedImage[0x300] ^= 0x40;
    const auto layout = authenticode::ReadPeLayout(signedImage);
    ASSERT_TRUE(layout.has_value());
    const auto blobs = authenticode::PeSignatureBlobs(signedImage, *layout);
    ASSERT_EQ(blobs.size(), 1u);
    const auto indirect = authenticode::ReadIndirectData(blobs[0]);
    ASSERT_TRUE(indirect.has_value());
    EXPECT_NE(authenticode::PeImageHash(signedImage, *layout, indirect->digestName), indirect->digest);
    // The signature itself is untouched and still holds over its own content.
    EXPECT_EQ(authenticode::CheckSigner(blobs[0]), authenticode::SignerCheck::Valid);
}

TEST_F(PeAuthenticode, AFlippedByteInTheSignatureBreaksTheSigner) {
    Bytes signedImage = Sign(platform::testing::MinimalPe());
    // Read before the flip because it tells where the table lies; the flip is inside the table, so
    // the layout stays right.
    const auto layout = authenticode::ReadPeLayout(signedImage);
    ASSERT_TRUE(layout.has_value());
    // The RSA signature value sits near the end of the blob; flip a byte there.
    signedImage[layout->certificateTableOffset + layout->certificateTableSize - 40] ^= 0x01;
    // The lengths are unchanged, so the blob is still found. Only the check of the signer can
    // notice the damage.
    const auto blobs = authenticode::PeSignatureBlobs(signedImage, *layout);
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_NE(authenticode::CheckSigner(blobs[0]), authenticode::SignerCheck::Valid);
}

// The second signature is stored inside the first, not beside it, so the table still holds one
// blob. The original SHA256 signature stays the primary and the added SHA384 one is nested.
TEST_F(PeAuthenticode, NestedSignaturesAreFoundInTheirOrder) {
    const Bytes once = Sign(platform::testing::MinimalPe());
    const Bytes twice = Sign(once, {"-nest", "-h", "sha384"});
    const auto layout = authenticode::ReadPeLayout(twice);
    ASSERT_TRUE(layout.has_value());
    const auto blobs = authenticode::PeSignatureBlobs(twice, *layout);
    ASSERT_EQ(blobs.size(), 1u);
    const auto nested = authenticode::NestedSignatures(blobs[0]);
    ASSERT_EQ(nested.size(), 1u);
    const auto primary = authenticode::ReadIndirectData(blobs[0]);
    const auto secondary = authenticode::ReadIndirectData(nested[0]);
    ASSERT_TRUE(primary && secondary);
    EXPECT_EQ(primary->digestName, "SHA256");
    EXPECT_EQ(secondary->digestName, "SHA384");
    // Adding the nested signature alters only parts that the hash skips, so its digest still fits
    // the finished file.
    EXPECT_EQ(authenticode::PeImageHash(twice, *layout, "SHA384"), secondary->digest);
    EXPECT_EQ(authenticode::CheckSigner(nested[0]), authenticode::SignerCheck::Valid);
}

// One overwritten header field. A width of 2 writes 16 bits, and the other width, 4, writes 32.
struct LayoutCase {
    const char* name;
    std::size_t offset;
    std::uint32_t value;
    int width;
};

class PeLayoutDamage : public ::testing::TestWithParam<LayoutCase> {};

// Each case changes a single field of an image that is otherwise read without trouble, so the
// refusal is due to that field. With too_few_directories the count becomes 4, which covers entries
// 0 to 3; the security entry is number 4, at 4 * 8 = 32 bytes into the directories, and so falls
// just outside.
TEST_P(PeLayoutDamage, DamagedHeadersAreRefused) {
    Bytes image = platform::testing::MinimalPe();
    const auto& c = GetParam();
    if (c.width == 2) {
        platform::testing::Put16(image, c.offset, static_cast<std::uint16_t>(c.value));
    } else {
        platform::testing::Put32(image, c.offset, c.value);
    }
    EXPECT_FALSE(authenticode::ReadPeLayout(image).has_value());
}

// Offsets into MinimalPe: NT headers at 0x40, optional header at 0x58, security entry at 0x58 + 112 + 32.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeLayoutDamage,
    ::testing::Values(LayoutCase{"no_mz", 0, 0x5A4E, 2}, LayoutCase{"nt_headers_beyond_file", 0x3C, 0x10000, 4},
                      LayoutCase{"no_pe_signature", 0x40, 0x4550FFFF, 4},
                      LayoutCase{"unknown_magic", 0x58, 0x1234, 2},
                      LayoutCase{"too_few_directories", 0x58 + 108, 4, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes two writes, which a LayoutCase cannot hold. Offset 0x380 and size 0x100 put the table's
// end at 0x480; with a size of 0 the image would count as unsigned.
TEST(PeLayoutDamage, TableBeyondFileNeedsASizeToo) {
    Bytes image = platform::testing::MinimalPe();
    platform::testing::Put32(image, 0x58 + 144, 0x380);
    platform::testing::Put32(image, 0x58 + 148, 0x100);
    EXPECT_FALSE(authenticode::ReadPeLayout(image).has_value());
}

// The digest name read from the DER without decoding is the one the decoded blob gives, for every digest a
// signer may choose.
TEST_F(PeAuthenticode, TheDigestNamedWithoutDecodingIsTheDecodedOne) {
    // The short way and the full decoding must agree, and the image hash under that name must
    // equal the signed digest. A name that was merely consistent but wrong would fail the last
    // check.
    for (const char* digest : {"sha1", "sha256", "sha384", "sha512"}) {
        SCOPED_TRACE(digest);
        const Bytes signedImage = Sign(platform::testing::MinimalPe(), {"-h", digest});
        const auto layout = authenticode::ReadPeLayout(signedImage);
        ASSERT_TRUE(layout.has_value());
        const auto blobs = authenticode::PeSignatureBlobs(signedImage, *layout);
        ASSERT_EQ(blobs.size(), 1u);
        const auto decoded = authenticode::ReadIndirectData(blobs[0]);
        ASSERT_TRUE(decoded.has_value());
        const auto named = authenticode::IndirectDigestName(blobs[0]);
        ASSERT_TRUE(named.has_value());
        EXPECT_EQ(*named, decoded->digestName);
        EXPECT_EQ(authenticode::PeImageHash(signedImage, *layout, *named), decoded->digest);
    }
}

TEST(AuthenticodeSignature, GarbageIsNotASignature) {
    // 0x30 is the DER tag of a sequence and, as a length, 48. The data therefore starts like a
    // real structure and fails further in, and the readers must answer with empty results.
    const Bytes garbage(200, 0x30);
    EXPECT_FALSE(authenticode::IndirectDigestName(garbage).has_value());
    EXPECT_FALSE(authenticode::ReadIndirectData(garbage).has_value());
    EXPECT_TRUE(authenticode::NestedSignatures(garbage).empty());
    EXPECT_EQ(authenticode::CheckSigner(garbage), authenticode::SignerCheck::Malformed);
}

}  // namespace
