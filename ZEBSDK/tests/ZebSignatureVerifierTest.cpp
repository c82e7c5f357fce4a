#include "ZEBSDK/ZEBSignatureVerifier.h"
#include "tools/zebpack/ZebSigner.h"

#include <openssl/bn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using Orlix::Internal::v2::VerifyZEBBuffersWithKey;

class ZebSignatureVerifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(signer_.Generate(error)) << error;
        key_ = signer_.PublicKeyBlob();
        message_ = {'h', 'e', 'a', 'd', 'e', 'r', 'r', 'e', 's', 't'};
        ASSERT_TRUE(signer_.Sign(message_, signature_, error)) << error;
    }
    bool Verify(const std::array<std::uint8_t, 96>& signature, std::uint32_t split = 6) {
        return VerifyZEBBuffersWithKey(message_.data(), split, message_.data() + split,
                                       static_cast<std::uint32_t>(message_.size() - split), signature.data(), key_);
    }

    zebpack::ZebSigner signer_;
    Orlix::ZebPublicKeyBlob key_{};
    std::vector<std::uint8_t> message_;
    std::array<std::uint8_t, 96> signature_{};
};

// n of P-384.
const char* const kOrderHex =
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973";

std::array<std::uint8_t, 48> Big(const char* hex) {
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, hex);
    std::array<std::uint8_t, 48> out{};
    BN_bn2binpad(bn, out.data(), 48);
    BN_free(bn);
    return out;
}

TEST_F(ZebSignatureVerifierTest, AcceptsTheSignatureOverBothBuffersWhereverTheySplit) {
    EXPECT_TRUE(Verify(signature_, 6));
    EXPECT_TRUE(Verify(signature_, 1));
    // A second buffer of length 0.
    EXPECT_TRUE(Verify(signature_, static_cast<std::uint32_t>(message_.size())));
}

TEST_F(ZebSignatureVerifierTest, HighSIsValid) {
    // (r, n - s) verifies as well as (r, s).
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, kOrderHex);
    BIGNUM* s = BN_bin2bn(signature_.data() + 48, 48, nullptr);
    BN_sub(s, n, s);
    auto flipped = signature_;
    BN_bn2binpad(s, flipped.data() + 48, 48);
    BN_free(s);
    BN_free(n);
    EXPECT_TRUE(Verify(flipped));
}

TEST_F(ZebSignatureVerifierTest, RefusesWrongAndOutOfRangeSignatures) {
    auto changed = signature_;
    changed[95] ^= 1;
    EXPECT_FALSE(Verify(changed));
    std::array<std::uint8_t, 96> zero{};
    EXPECT_FALSE(Verify(zero));
    auto rIsN = signature_;
    const auto n = Big(kOrderHex);
    std::memcpy(rIsN.data(), n.data(), 48);
    EXPECT_FALSE(Verify(rIsN));
    auto sIsZero = signature_;
    std::fill_n(sIsZero.begin() + 48, 48, 0);
    EXPECT_FALSE(Verify(sIsZero));
    // Another key.
    zebpack::ZebSigner other;
    std::string error;
    ASSERT_TRUE(other.Generate(error));
    EXPECT_FALSE(VerifyZEBBuffersWithKey(message_.data(), 6, message_.data() + 6, 4, signature_.data(),
                                         other.PublicKeyBlob()));
}

TEST_F(ZebSignatureVerifierTest, KeyBlobsOffTheCurveAreRefused) {
    auto bad = key_;
    bad[50] ^= 1;
    EXPECT_FALSE(VerifyZEBBuffersWithKey(message_.data(), 6, message_.data() + 6, 4, signature_.data(), bad));
    auto badMagic = key_;
    badMagic[0] = 'X';
    EXPECT_FALSE(VerifyZEBBuffersWithKey(message_.data(), 6, message_.data() + 6, 4, signature_.data(), badMagic));
}

class FailingProviderApi : public platform::BCryptAPI {
public:
    platform::BCryptStatus OpenAlgorithmProvider(platform::BCRYPT_ALG_HANDLE* algorithm, const wchar_t*, const wchar_t*,
                                              std::uint32_t) override {
        *algorithm = nullptr;
        return platform::kBCryptNotSupported;
    }
};

TEST_F(ZebSignatureVerifierTest, TableWhoseProviderFailsMakesEveryCheckFalse) {
    Orlix::ZEBSignatureVerifier verifier(std::make_shared<FailingProviderApi>(), key_);
    EXPECT_FALSE(verifier.CreateHash());
    EXPECT_FALSE(verifier.HashData(message_.data(), 10));
    EXPECT_FALSE(verifier.FinishHash());
    EXPECT_FALSE(verifier.Verify(signature_.data(), 96));
}

TEST_F(ZebSignatureVerifierTest, VerifierStepsInOrder) {
    Orlix::ZEBSignatureVerifier verifier(nullptr, key_);
    ASSERT_TRUE(verifier.CreateHash());
    EXPECT_FALSE(verifier.HashData(nullptr, 1));
    ASSERT_TRUE(verifier.HashData(message_.data(), 10));
    ASSERT_TRUE(verifier.FinishHash());
    EXPECT_TRUE(verifier.Verify(signature_.data(), 96));
    EXPECT_FALSE(verifier.Verify(signature_.data(), 95));
}

}  // namespace
