/*
 * Tests the status translation, the hash object and the signing object through their public calls.
 * Hashes are compared with fixed known answers. Signatures are made with a new key pair in each
 * test, so they are checked by verifying them and never against stored bytes. Many tests also pin
 * down the order of calls: initialize, import a key, hash data, then sign or verify.
 */
#include "cv-av-sig-lib/CvCryptoLib/CCvCryptoHashWin.h"
#include "cv-av-sig-lib/CvCryptoLib/CCvCryptoSignWin.h"
#include "cv-av-sig-lib/CvCryptoLib/CWinError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

namespace cv_crypto_lib_test {
namespace {

using namespace CvCryptoLib;

// Writes the high half of each byte first, so 0xBA becomes "ba", in the lowercase form of the
// expected digests.
std::string Hex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0xF]);
    }
    return text;
}

const std::uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// Both columns hold plain numbers instead of the named constants, so a changed constant value
// makes a case fail.
struct StatusCase {
    // Unsigned because a value such as 0xC0000001 in braces would be a narrowing error for a
    // signed 32-bit field; the test casts it.
    std::uint32_t status;
    std::uint32_t result;
};
class CWinErrorTable : public ::testing::TestWithParam<StatusCase> {};

TEST_P(CWinErrorTable, TranslatesTheStatus) {
    EXPECT_EQ(CWinError(static_cast<std::int32_t>(GetParam().status)).Result(), GetParam().result);
}
// The status 0x80000005 has the same number as kCvNotImplemented, so its case also shows that a
// status is never passed through as a result.
INSTANTIATE_TEST_SUITE_P(
    Statuses, CWinErrorTable,
    ::testing::Values(StatusCase{0, 0}, StatusCase{0xC0000001u, 0x80000002u}, StatusCase{0xC0000002u, 0x80000005u},
                      StatusCase{0xC0000008u, 0x80000009u}, StatusCase{0xC000000Du, 0x8000000Au},
                      StatusCase{0xC0000017u, 0x8000000Bu}, StatusCase{0xC0000023u, 0x80000004u},
                      StatusCase{0xC000003Eu, 0x80000008u}, StatusCase{0xC00000BBu, 0x80000001u},
                      StatusCase{0xC0000206u, 0x80000006u}, StatusCase{0xC0000225u, 0x8000000Cu},
                      StatusCase{0xC000A001u, 0x80000003u}, StatusCase{0xC000A002u, 0x80000007u},
                      // an invalid signature, a success with information, a warning and an unknown failure
                      StatusCase{0xC000A000u, 0x8000000Du}, StatusCase{0x00000103u, 0x8000000Du},
                      StatusCase{0x40000000u, 0x8000000Du}, StatusCase{0x80000005u, 0x8000000Du},
                      StatusCase{0xC0001234u, 0x8000000Du}));

struct HashCase {
    std::uint32_t id;
    const wchar_t* name;
    std::uint32_t digestSize;
    // Bytes the algorithm takes in per round of compression: 64 for SHA-256, 128 for SHA-384 and
    // SHA-512.
    std::uint32_t blockLength;
    // Expected digest of the three-byte message "abc".
    const char* abc;
};
class HashAlgorithms : public ::testing::TestWithParam<HashCase> {};

TEST_P(HashAlgorithms, KnownAnswerAndProperties) {
    CCvCryptoHashWin hash;
    ASSERT_EQ(hash.Initialize(GetParam().id), kCvSuccess);
    EXPECT_EQ(hash.AlgorithmId(), GetParam().id);
    EXPECT_STREQ(hash.AlgorithmName(), GetParam().name);
    std::uint32_t size = 0;
    ASSERT_EQ(hash.GetDigestSize(&size), kCvSuccess);
    EXPECT_EQ(size, GetParam().digestSize);
    std::uint32_t block = 0;
    ASSERT_EQ(hash.GetHashBlockLength(&block), kCvSuccess);
    EXPECT_EQ(block, GetParam().blockLength);

    // Sized from the object's own answer, which was compared with the table above, so Hash and
    // Final have room for the whole digest.
    std::vector<std::uint8_t> digest(size);
    const std::string abc = "abc";
    ASSERT_EQ(hash.Hash(Bytes(abc), 3, digest.data()), kCvSuccess);
    EXPECT_EQ(Hex(digest.data(), size), GetParam().abc);
    // In pieces, and a second time on the same object.
    ASSERT_EQ(hash.Update(Bytes(abc), 1), kCvSuccess);
    // Hashing "a" and then "bc" must give the same digest as "abc" in one call, since the split
    // into pieces is not part of the message.
    ASSERT_EQ(hash.Update(Bytes(abc) + 1, 2), kCvSuccess);
    ASSERT_EQ(hash.Final(digest.data()), kCvSuccess);
    EXPECT_EQ(Hex(digest.data(), size), GetParam().abc);
    // The Final before this one ended the hash, and without new data there is no second digest.
    EXPECT_EQ(hash.Final(digest.data()), kCvNotReady);
}
INSTANTIATE_TEST_SUITE_P(
    Ids, HashAlgorithms,
    ::testing::Values(
        HashCase{1, L"SHA256", 32, 64, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        HashCase{2, L"SHA384", 48, 128,
                 "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        HashCase{3, L"SHA512", 64, 128,
                 "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd4"
                 "54d4423643ce80e2a9ac94fa54ca49f"}));

// Goes through the states in order: before Initialize, after refused ids, then ready with SHA-256.
// The order matters, because the first group of expectations holds only for an object without an
// algorithm.
TEST(HashObject, IdsArgumentsAndStates) {
    CCvCryptoHashWin hash;
    EXPECT_EQ(hash.AlgorithmId(), 0u);
    EXPECT_STREQ(hash.AlgorithmName(), L"");
    std::uint32_t size = 0;
    EXPECT_EQ(hash.GetDigestSize(&size), kCvNoMemory);
    EXPECT_EQ(hash.GetHashBlockLength(&size), kCvNotReady);
    EXPECT_EQ(hash.Update(nullptr, 0), kCvNotReady);
    EXPECT_EQ(hash.Initialize(0), kCvInvalidArgument);
    // Ids 1 to 3 exist. Zero counts as a bad argument, while 4 is a possible id that has no
    // algorithm.
    EXPECT_EQ(hash.Initialize(4), kCvNotSupported);
    ASSERT_EQ(hash.Initialize(1), kCvSuccess);

    std::uint8_t digest[32] = {};
    const std::string data = "x";
    // Pointer and length must agree, so data with length 0 and null with length 1 are both
    // refused. None of these refused calls may start a hash, or the first Final below would return
    // a digest.
    EXPECT_EQ(hash.Update(Bytes(data), 0), kCvInvalidArgument);
    EXPECT_EQ(hash.Update(nullptr, 1), kCvInvalidArgument);
    EXPECT_EQ(hash.Hash(Bytes(data), 1, nullptr), kCvInvalidArgument);
    EXPECT_EQ(hash.Hash(Bytes(data), 0, digest), kCvInvalidArgument);
    // Nothing hashed yet: no digest. A null input of length 0 counts as data, the empty message.
    EXPECT_EQ(hash.Final(digest), kCvNotReady);
    ASSERT_EQ(hash.Update(nullptr, 0), kCvSuccess);
    ASSERT_EQ(hash.Final(digest), kCvSuccess);
    // The well-known SHA-256 digest of the empty message.
    EXPECT_EQ(Hex(digest, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(hash.Reset());
}

TEST(HashObject, ASecretMakesAnHmac) {
    CCvCryptoHashWin hash;
    ASSERT_EQ(hash.Initialize(1), kCvSuccess);
    const std::string key = "Jefe";
    const std::string data = "what do ya want for nothing?";
    // The key has to be set before the first Update, as it is mixed in ahead of the data. The
    // expected value is a standard HMAC-SHA-256 test answer, and a plain SHA-256 of the data would
    // not match it.
    ASSERT_EQ(hash.CreateHash(Bytes(key), 4), kCvSuccess);
    ASSERT_EQ(hash.Update(Bytes(data), static_cast<std::uint32_t>(data.size())), kCvSuccess);
    std::uint8_t digest[32] = {};
    ASSERT_EQ(hash.Final(digest), kCvSuccess);
    EXPECT_EQ(Hex(digest, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Gives each test a new key pair and a valid signature over message_, which the tests then alter
// or verify with a second object.
class SignatureTest : public ::testing::Test {
protected:
    static std::unique_ptr<CCvCryptoSignWin> NewSigner() {
        auto signer = std::make_unique<CCvCryptoSignWin>(std::make_unique<CCvCryptoHashWin>());
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(signer->Initialize(), kCvSuccess);
        return signer;
    }
    void SetUp() override {
        signer_ = NewSigner();
        ASSERT_EQ(signer_->GenerateKeyPair(public_.data(), 64, private_.data(), 32), kCvSuccess);
        // GenerateKeyPair only copies the keys out, so the private key must be imported before
        // Sign can work.
        ASSERT_EQ(signer_->ImportPrivateKey(private_.data(), 32), kCvSuccess);
        ASSERT_EQ(signer_->HashData(Bytes(message_), static_cast<std::uint32_t>(message_.size())), kCvSuccess);
        ASSERT_EQ(signer_->Sign(signature_.data(), 64), kCvSuccess);
    }
    // Hashes the message again on each call, because Verify uses up the hashed data. One verifier
    // can therefore serve several checks in a row.
    std::uint32_t VerifyWith(CCvCryptoSignWin& verifier, const std::string& message,
                             const std::array<std::uint8_t, 64>& signature) {
        EXPECT_EQ(verifier.HashData(Bytes(message), static_cast<std::uint32_t>(message.size())), kCvSuccess);
        return verifier.Verify(signature.data(), 64);
    }

    std::unique_ptr<CCvCryptoSignWin> signer_;
    std::array<std::uint8_t, 64> public_{};
    std::array<std::uint8_t, 32> private_{};
    std::array<std::uint8_t, 64> signature_{};
    std::string message_ = "function f() { return 1; }";
};

TEST_F(SignatureTest, ASignatureVerifiesOnlyForItsMessageAndKey) {
    // A second object that gets only the public key, so success cannot depend on anything left in
    // the signer.
    auto verifier = NewSigner();
    ASSERT_EQ(verifier->ImportPublicKey(public_.data(), 64), kCvSuccess);
    EXPECT_EQ(VerifyWith(*verifier, message_, signature_), kCvSuccess);
    // A signature mismatch has no result code of its own and arrives as kCvNotReady, the same code
    // as a missing key or missing data.
    EXPECT_EQ(VerifyWith(*verifier, message_ + " ", signature_), kCvNotReady);
    auto changed = signature_;
    // Byte 10 lies in r, which fills bytes 0 to 31; a single changed bit must be enough to fail.
    changed[10] ^= 1;
    EXPECT_EQ(VerifyWith(*verifier, message_, changed), kCvNotReady);
}

TEST_F(SignatureTest, SizesAndArguments) {
    auto verifier = NewSigner();
    std::uint32_t size = 0;
    ASSERT_EQ(verifier->GetSignatureSize(&size), kCvSuccess);
    EXPECT_EQ(size, 64u);
    ASSERT_EQ(verifier->GetPublicKeySize(&size), kCvSuccess);
    EXPECT_EQ(size, 64u);
    ASSERT_EQ(verifier->GetPrivateKeySize(&size), kCvSuccess);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(verifier->AlgorithmId(), 1u);
    EXPECT_STREQ(verifier->AlgorithmName(), L"ECDSA_P256");

    // Verify with no key, then before anything was hashed.
    EXPECT_EQ(verifier->Verify(signature_.data(), 64), kCvNotReady);
    ASSERT_EQ(verifier->ImportPublicKey(public_.data(), 64), kCvSuccess);
    EXPECT_EQ(verifier->Verify(signature_.data(), 64), kCvNotReady);
    EXPECT_EQ(verifier->HashData(nullptr, 1), kCvInvalidArgument);
    EXPECT_EQ(verifier->HashData(Bytes(message_), 0), kCvInvalidArgument);
    ASSERT_EQ(verifier->HashData(Bytes(message_), static_cast<std::uint32_t>(message_.size())), kCvSuccess);
    // The wrong length must be refused before the hashed data is used up, as the last line of this
    // test still needs that data.
    EXPECT_EQ(verifier->Verify(signature_.data(), 63), kCvInvalidArgument);
    EXPECT_EQ(verifier->Sign(signature_.data(), 64), kCvNotReady);  // no private key

    // A 65-byte key is refused and the previous key stays.
    std::array<std::uint8_t, 65> longKey{};
    EXPECT_EQ(verifier->ImportPublicKey(longKey.data(), 65), kCvInvalidArgument);
    // Succeeds without hashing again, which shows that the three refused calls above left both the
    // hashed data and the public key in place.
    EXPECT_EQ(verifier->Verify(signature_.data(), 64), kCvSuccess);
}

TEST_F(SignatureTest, SignatureValuesOutsideTheGroupOrderAreInvalid) {
    auto verifier = NewSigner();
    ASSERT_EQ(verifier->ImportPublicKey(public_.data(), 64), kCvSuccess);
    auto zeroR = signature_;
    // Makes r zero. Valid r and s lie between 1 and the group order minus 1.
    std::fill(zeroR.begin(), zeroR.begin() + 32, 0);
    EXPECT_EQ(VerifyWith(*verifier, message_, zeroR), kCvNotReady);
    auto bigS = signature_;
    // Makes s equal to 2^256 - 1, which is above the group order of P-256.
    std::fill(bigS.begin() + 32, bigS.end(), 0xFF);
    EXPECT_EQ(VerifyWith(*verifier, message_, bigS), kCvNotReady);
}

TEST_F(SignatureTest, APointOffTheCurveIsNotImported) {
    auto verifier = NewSigner();
    auto offCurve = public_;
    // Changes the lowest bit of Y, the last byte of the big-endian key. At most two Y values fit a
    // given X, so the new point is practically certain to be off the curve.
    offCurve[63] ^= 1;
    EXPECT_EQ(verifier->ImportPublicKey(offCurve.data(), 64), kCvInvalidArgument);
    // The refused import leaves the verifier without a key, so even the genuine signature fails.
    EXPECT_EQ(VerifyWith(*verifier, message_, signature_), kCvNotReady);
}

struct MagicCase {
    // Four characters and the terminating zero. On a little-endian machine "ECS1" copied into an
    // integer reads 0x31534345.
    const char text[5];
    std::uint32_t result;
    bool isPublic;
};
class BlobMagic : public ::testing::TestWithParam<MagicCase> {};

TEST_P(BlobMagic, KindOfTheMagic) {
    // Initialize is left out on purpose: telling the kind of a magic must work without it.
    CCvCryptoSignWin signer(std::make_unique<CCvCryptoHashWin>());
    std::uint32_t magic = 0;
    std::memcpy(&magic, GetParam().text, 4);
    // Starts with the opposite of the expected answer, so a call that succeeds without writing the
    // output is caught.
    bool isPublic = !GetParam().isPublic;
    EXPECT_EQ(signer.IsPublicBlobMagic(magic, &isPublic), GetParam().result);
    if (GetParam().result == kCvSuccess) {
        EXPECT_EQ(isPublic, GetParam().isPublic);
    }
}
// Odd digits mark public and even digits private blobs, in pairs for P-256, P-384 and P-521. For
// the refused magics the last column is not compared.
INSTANTIATE_TEST_SUITE_P(Magics, BlobMagic,
                         ::testing::Values(MagicCase{"ECS1", kCvSuccess, true}, MagicCase{"ECS2", kCvSuccess, false},
                                           MagicCase{"ECS3", kCvSuccess, true}, MagicCase{"ECS4", kCvSuccess, false},
                                           MagicCase{"ECS5", kCvSuccess, true}, MagicCase{"ECS6", kCvSuccess, false},
                                           MagicCase{"ECS7", kCvInvalidArgument, false},
                                           MagicCase{"RSA1", kCvInvalidArgument, false}));

TEST_F(SignatureTest, KeyBlobsCarryTheKeyAtItsPlace) {
    std::vector<std::uint8_t> blob;
    ASSERT_EQ(signer_->BuildKeyBlob(0x32534345u, private_.data(), blob), kCvSuccess);
    // The header has 8 bytes, the magic and the key size at 4 each. X, Y and d follow at 32 each,
    // so d starts at 8 + 64 = 72.
    ASSERT_EQ(blob.size(), 8u + 96u);
    EXPECT_EQ(std::memcmp(blob.data(), "ECS2", 4), 0);
    // Lowest byte of the little-endian key size, which counts one number (32) and not the whole 96
    // bytes.
    EXPECT_EQ(blob[4], 32);
    std::vector<std::uint8_t> key;
    ASSERT_EQ(signer_->ExtractKeyFromBlob(blob, key), kCvSuccess);
    EXPECT_EQ(key, std::vector<std::uint8_t>(private_.begin(), private_.end()));
    // An empty blob has no magic to tell which kind of key it holds.
    EXPECT_EQ(signer_->ExtractKeyFromBlob({}, key), kCvInvalidArgument);
    EXPECT_EQ(signer_->BuildKeyBlob(0x12345678u, nullptr, blob), kCvInvalidArgument);
}

}  // namespace
}  // namespace cv_crypto_lib_test
