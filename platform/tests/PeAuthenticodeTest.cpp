#include "AuthenticodeTestSupport.h"
#include "platform/AuthenticodeSignature.h"
#include "platform/PeAuthenticode.h"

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

void Put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
void Put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A small but well-formed 64-bit PE image: headers and one code section of one file-alignment unit.
Bytes MinimalPe() {
    Bytes image(0x400, 0);
    image[0] = 'M';
    image[1] = 'Z';
    Put32(image, 0x3C, 0x40);
    std::memcpy(&image[0x40], "PE\0\0", 4);
    const std::size_t file = 0x44;
    Put16(image, file, 0x8664);          // machine
    Put16(image, file + 2, 1);           // sections
    Put16(image, file + 16, 240);        // optional header size
    Put16(image, file + 18, 0x22);       // executable, large address aware
    const std::size_t optional = file + 20;
    Put16(image, optional, 0x20B);
    Put32(image, optional + 16, 0x1000);     // entry point
    Put32(image, optional + 24, 0x40000000); // image base (low half)
    Put32(image, optional + 32, 0x1000);     // section alignment
    Put32(image, optional + 36, 0x200);      // file alignment
    Put16(image, optional + 40, 6);
    Put16(image, optional + 48, 6);
    Put32(image, optional + 56, 0x2000);     // image size
    Put32(image, optional + 60, 0x200);      // header size
    Put16(image, optional + 68, 3);          // console
    Put32(image, optional + 108, 16);        // directories
    const std::size_t section = optional + 240;
    std::memcpy(&image[section], ".text", 5);
    Put32(image, section + 8, 0x100);
    Put32(image, section + 12, 0x1000);
    Put32(image, section + 16, 0x200);
    Put32(image, section + 20, 0x200);
    Put32(image, section + 36, 0x60000020);
    image[0x200] = 0xC3;
    for (std::size_t i = 0x201; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    return image;
}

class PeAuthenticode : public platform::testing::AuthenticodeSigningTest {
protected:
    Bytes Sign(const Bytes& image, const std::vector<std::string>& extra = {}) {
        return AuthenticodeSigningTest::Sign(image, ".exe", extra);
    }
};

TEST_F(PeAuthenticode, SignedImageCarriesADigestThatMatchesItsImageHash) {
    const Bytes signedImage = Sign(MinimalPe());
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

TEST_F(PeAuthenticode, ImageHashIgnoresChecksumAndCertificateTable) {
    const Bytes unsigned_image = MinimalPe();
    const Bytes signedImage = Sign(unsigned_image);
    const auto unsignedLayout = authenticode::ReadPeLayout(unsigned_image);
    const auto signedLayout = authenticode::ReadPeLayout(signedImage);
    ASSERT_TRUE(unsignedLayout && signedLayout);
    EXPECT_EQ(unsignedLayout->certificateTableSize, 0u);
    EXPECT_TRUE(authenticode::PeSignatureBlobs(unsigned_image, *unsignedLayout).empty());
    EXPECT_EQ(authenticode::PeImageHash(unsigned_image, *unsignedLayout, "SHA256"),
              authenticode::PeImageHash(signedImage, *signedLayout, "SHA256"));
}

TEST_F(PeAuthenticode, ATamperedSectionNoLongerMatchesTheSignedDigest) {
    Bytes signedImage = Sign(MinimalPe());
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
    Bytes signedImage = Sign(MinimalPe());
    const auto layout = authenticode::ReadPeLayout(signedImage);
    ASSERT_TRUE(layout.has_value());
    // The RSA signature value sits near the end of the blob; flip a byte there.
    signedImage[layout->certificateTableOffset + layout->certificateTableSize - 40] ^= 0x01;
    const auto blobs = authenticode::PeSignatureBlobs(signedImage, *layout);
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_NE(authenticode::CheckSigner(blobs[0]), authenticode::SignerCheck::Valid);
}

TEST_F(PeAuthenticode, NestedSignaturesAreFoundInTheirOrder) {
    const Bytes once = Sign(MinimalPe());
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
    EXPECT_EQ(authenticode::PeImageHash(twice, *layout, "SHA384"), secondary->digest);
    EXPECT_EQ(authenticode::CheckSigner(nested[0]), authenticode::SignerCheck::Valid);
}

struct LayoutCase {
    const char* name;
    std::size_t offset;
    std::uint32_t value;
    int width;
};

class PeLayoutDamage : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PeLayoutDamage, DamagedHeadersAreRefused) {
    Bytes image = MinimalPe();
    const auto& c = GetParam();
    if (c.width == 2) {
        Put16(image, c.offset, static_cast<std::uint16_t>(c.value));
    } else {
        Put32(image, c.offset, c.value);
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

TEST(PeLayoutDamage, TableBeyondFileNeedsASizeToo) {
    Bytes image = MinimalPe();
    Put32(image, 0x58 + 144, 0x380);
    Put32(image, 0x58 + 148, 0x100);
    EXPECT_FALSE(authenticode::ReadPeLayout(image).has_value());
}

TEST(AuthenticodeSignature, GarbageIsNotASignature) {
    const Bytes garbage(200, 0x30);
    EXPECT_FALSE(authenticode::ReadIndirectData(garbage).has_value());
    EXPECT_TRUE(authenticode::NestedSignatures(garbage).empty());
    EXPECT_EQ(authenticode::CheckSigner(garbage), authenticode::SignerCheck::Malformed);
}

}  // namespace
