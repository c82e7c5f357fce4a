/*
 * Signs small cabinets with osslsigncode, with and without a timestamp, and checks how RFC 3161
 * tokens are found in the signature and verified against the signer's encrypted digest. The
 * fixture makes a stamped signature; the tests take the token out of it and verify it unchanged,
 * against a changed digest, or with a changed byte of its own. The tests need gcab at
 * /usr/bin/gcab.
 */
#include "AuthenticodeTestSupport.h"
#include "platform/trust/CabAuthenticode.h"
#include "platform/trust/TimestampToken.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>

namespace {

namespace authenticode = platform::authenticode;

// Added to Unix seconds before scaling, since generationTime counts 100 ns steps from 1601.
constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600ULL;

class TimestampToken : public platform::testing::AuthenticodeSigningTest {
protected:
    // A cabinet signed with a timestamp from osslsigncode's built-in responder, stamped at `unixTime`.
    Bytes StampedSignature(std::time_t unixTime) {
        const auto folder = root_.Path() / "content";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "a.txt") << "stamped\n";
        const auto cabinet = root_.Path() / "made.cab";
        // gcab runs inside the folder, so the relative name a.txt resolves there.
        Run("/usr/bin/gcab", {"-c", cabinet.string(), "a.txt"}, folder);
        const Bytes signedCabinet =
            Sign(Read(cabinet), ".cab",
                 {"-TSA-certs", (SigningDir() / "timestamping.pem").string(), "-TSA-key",
                  (SigningDir() / "timestamping.key").string(), "-TSA-time", std::to_string(unixTime)});
        const auto layout = authenticode::ReadCabLayout(signedCabinet);
        // An ASSERT cannot be used in a function that returns a value, so a missing layout is
        // recorded as a failure and an empty layout stands in below.
        EXPECT_TRUE(layout.has_value());
        const auto blob = authenticode::CabSignatureBlob(signedCabinet, layout.value_or(authenticode::CabLayout{}));
        return Bytes(blob.begin(), blob.end());
    }
};

TEST_F(TimestampToken, TokenOverTheSignersDigestGivesItsGenerationTime) {
    const std::time_t stampedAt = 1700000000;
    const Bytes signature = StampedSignature(stampedAt);
    const auto tokens = authenticode::Rfc3161Tokens(signature);
    ASSERT_EQ(tokens.size(), 1u);
    const auto verified = authenticode::VerifyTimestampToken(tokens[0], authenticode::SignerEncryptedDigest(signature));
    ASSERT_TRUE(verified.has_value());
    // (1700000000 + 11644473600) * 10000000 = 133444736000000000.
    EXPECT_EQ(verified->generationTime, (static_cast<std::uint64_t>(stampedAt) + kSecondsFrom1601To1970) * 10000000ULL);
}

TEST_F(TimestampToken, TokenOverOtherContentIsRefused) {
    const Bytes signature = StampedSignature(1700000000);
    const auto tokens = authenticode::Rfc3161Tokens(signature);
    ASSERT_EQ(tokens.size(), 1u);
    Bytes other = authenticode::SignerEncryptedDigest(signature);
    ASSERT_FALSE(other.empty());
    // Flipping one bit is enough: the token is intact, but the digest it was issued for no longer
    // matches.
    other[0] ^= 0x01;
    EXPECT_FALSE(authenticode::VerifyTimestampToken(tokens[0], other).has_value());
}

TEST_F(TimestampToken, TamperedTokenIsRefused) {
    const Bytes signature = StampedSignature(1700000000);
    auto tokens = authenticode::Rfc3161Tokens(signature);
    ASSERT_EQ(tokens.size(), 1u);
    // The digest passed below stays the right one, so a refusal can come only from the changed
    // token.
    tokens[0][tokens[0].size() - 10] ^= 0x01;  // inside the token's signature value
    EXPECT_FALSE(
        authenticode::VerifyTimestampToken(tokens[0], authenticode::SignerEncryptedDigest(signature)).has_value());
}

TEST_F(TimestampToken, SignatureWithoutTimestampHasNoTokens) {
    const auto folder = root_.Path() / "plain";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "a.txt") << "plain\n";
    const auto cabinet = root_.Path() / "plain.cab";
    Run("/usr/bin/gcab", {"-c", cabinet.string(), "a.txt"}, folder);
    // Without the -TSA arguments the signature carries no token, and an empty list is the expected
    // answer, not an error.
    const Bytes signedCabinet = Sign(Read(cabinet), ".cab");
    const auto layout = authenticode::ReadCabLayout(signedCabinet);
    ASSERT_TRUE(layout.has_value());
    EXPECT_TRUE(authenticode::Rfc3161Tokens(authenticode::CabSignatureBlob(signedCabinet, *layout)).empty());
}

}  // namespace
