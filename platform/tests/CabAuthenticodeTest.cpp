/*
 * Builds a real cabinet, signs it, and checks that the parser and the hasher agree with what the
 * signature says. ReadCabLayout comes first, because its layout tells CabSignatureBlob and
 * CabImageHash where the signature block lies. The expected digest and the name of its algorithm
 * are then read out of the signature itself. The remaining tests cover unsigned, altered, badly
 * sized and non-cabinet input.
 */
#include "AuthenticodeTestSupport.h"
#include "platform/trust/AuthenticodeSignature.h"
#include "platform/trust/CabAuthenticode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

namespace authenticode = platform::authenticode;

class CabAuthenticode : public platform::testing::AuthenticodeSigningTest {
protected:
    // A cabinet of two small files made by gcab.
    Bytes MakeCabinet() {
        const auto folder = root_.Path() / "content";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "a.txt") << "first file\n";
        std::ofstream(folder / "b.txt") << std::string(3000, 'b');
        const auto cabinet = root_.Path() / "made.cab";
        Run("/usr/bin/gcab", {"-c", "-z", cabinet.string(), "a.txt", "b.txt"}, folder);
        return Read(cabinet);
    }
};

TEST_F(CabAuthenticode, SignedCabinetDigestMatchesTheSignature) {
    const Bytes signedCabinet = Sign(MakeCabinet(), ".cab");
    const auto layout = authenticode::ReadCabLayout(signedCabinet);
    ASSERT_TRUE(layout.has_value());
    // A size of zero means unsigned, and the blob would then be empty, so the test stops here.
    ASSERT_NE(layout->signatureSize, 0u);
    const auto blob = authenticode::CabSignatureBlob(signedCabinet, *layout);
    const auto indirect = authenticode::ReadIndirectData(blob);
    ASSERT_TRUE(indirect.has_value());
    EXPECT_EQ(authenticode::CabImageHash(signedCabinet, *layout, indirect->digestName), indirect->digest);
    EXPECT_EQ(authenticode::CheckSigner(blob), authenticode::SignerCheck::Valid);
}

TEST_F(CabAuthenticode, UnsignedCabinetHasNoSignature) {
    const Bytes cabinet = MakeCabinet();
    const auto layout = authenticode::ReadCabLayout(cabinet);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->signatureSize, 0u);
    EXPECT_TRUE(authenticode::CabSignatureBlob(cabinet, *layout).empty());
    // Without a signature there is no digest to compare with, so the result is empty rather than a
    // hash of the file.
    EXPECT_TRUE(authenticode::CabImageHash(cabinet, *layout, "SHA256").empty());
}

TEST_F(CabAuthenticode, TamperedContentChangesTheDigest) {
    Bytes signedCabinet = Sign(MakeCabinet(), ".cab");
    const auto layout = authenticode::ReadCabLayout(signedCabinet);
    ASSERT_TRUE(layout.has_value());
    // The layout was read before this change and the signature block is left alone, so the signed
    // digest can still be read and only the computed one moves.
    signedCabinet[layout->signatureOffset - 10] ^= 0x20;
    const auto indirect = authenticode::ReadIndirectData(authenticode::CabSignatureBlob(signedCabinet, *layout));
    ASSERT_TRUE(indirect.has_value());
    EXPECT_NE(authenticode::CabImageHash(signedCabinet, *layout, indirect->digestName), indirect->digest);
}

TEST_F(CabAuthenticode, SignatureBlockThatDoesNotEndTheFileIsRefused) {
    Bytes signedCabinet = Sign(MakeCabinet(), ".cab");
    signedCabinet.push_back(0);
    EXPECT_FALSE(authenticode::ReadCabLayout(signedCabinet).has_value());
    // The file is one byte too long here, so dropping two leaves it one byte shorter than the
    // signed cabinet.
    signedCabinet.resize(signedCabinet.size() - 2);
    EXPECT_FALSE(authenticode::ReadCabLayout(signedCabinet).has_value());
}

TEST(CabLayout, NotACabinet) {
    // The first input lacks the MSCF mark, the second has the mark but no header after it.
    EXPECT_FALSE(authenticode::ReadCabLayout(std::vector<std::uint8_t>(100, 0)).has_value());
    EXPECT_FALSE(authenticode::ReadCabLayout(std::vector<std::uint8_t>{'M', 'S', 'C', 'F'}).has_value());
}

}  // namespace
