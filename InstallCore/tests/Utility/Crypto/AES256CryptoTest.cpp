#include "InstallCore/src/Utility/Crypto/AES256.h"
#include "InstallCore/src/Utility/Crypto/AES256Crypto.h"
#include "InstallCore/src/Utility/Crypto/Base64.h"
#include "InstallCore/src/Utility/Crypto/Rfc2898DeriveBytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace aes256_crypto_test {
namespace {

const wchar_t* const kKey = L"B7D1A09C4E2F63851D0C7BA2E94F0D36HVC";
const wchar_t* const kIv = L"Zt3mQe8RvLw0nPc2Yk7sHd5Bf1Gj4Xa6Uo9Ir0Tq1Vy=";

// Expected texts computed independently (PBKDF2-HMAC-SHA1 of a scripting runtime, AES-256-CBC of the openssl tool).
struct EncryptCase {
    const char* name;
    std::wstring text;
    std::wstring key;
    std::wstring iv;
    std::wstring expected;
};

class EncryptKnownAnswer : public ::testing::TestWithParam<EncryptCase> {};

TEST_P(EncryptKnownAnswer, GivesTheExpectedBase64) {
    const auto& c = GetParam();
    std::wstring text = c.text;
    ASSERT_TRUE(InstallCore::AES256Crypto::Encrypt(text, c.key, c.iv));
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(text.find_first_of(L"\r\n"), std::wstring::npos);

    // The same inputs give the same name on every run.
    std::wstring again = c.text;
    ASSERT_TRUE(InstallCore::AES256Crypto::Encrypt(again, c.key, c.iv));
    EXPECT_EQ(again, text);
}

TEST_P(EncryptKnownAnswer, ACipherDerivedOnAnotherThreadGivesTheSameTextEachTime) {
    const auto& c = GetParam();
    std::optional<InstallCore::AES256Crypto::PassPhraseCipher> cipher;
    std::thread([&] { cipher.emplace(c.key, c.iv); }).join();
    for (int round = 0; round < 2; ++round) {
        std::wstring text = c.text;
        ASSERT_TRUE(cipher->Encrypt(text)) << round;
        EXPECT_EQ(text, c.expected) << round;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncryptKnownAnswer,
    ::testing::Values(
        EncryptCase{"EmptyTextIsOneBlock", L"", kKey, kIv, L"w8Adnj+dDp9jzLKAPnOs3Q=="},
        EncryptCase{"SixteenBytesGetAWholeBlockMore", L"0123456789abcdef", kKey, kIv,
                    L"pPqyHXMzLskaa3gzBH1lOTICGKeO/YnfxFtG9/2zeds="},
        EncryptCase{"GuidText", L"347af95d-9cca-45a7-a584-2d9006bb47f7", kKey, kIv,
                    L"7IPWfDk8rBsnRL7rMP6Xqs/xEIHwJRb0FrD2kkk+eokYj0yWuuVSx9zAECZMATuL"},
        EncryptCase{"NonAsciiAsUtf8", L"Gr\u00fc\u00dfe \u20ac", kKey, kIv, L"lP6HD3C/gTvdWcTcGuPhTg=="},
        EncryptCase{"KeyOfExactlyTwelveBytes", L"hello", L"abcdefghijkl", L"x", L"qi/3aXHjEWpc5ZOfVVc8gQ=="}),
    [](const ::testing::TestParamInfo<EncryptCase>& info) { return std::string(info.param.name); });

struct ShortKeyCase {
    const char* name;
    std::wstring key;
};

class EncryptShortKey : public ::testing::TestWithParam<ShortKeyCase> {};

TEST_P(EncryptShortKey, FailsAndLeavesTheTextUnchanged) {
    std::wstring text = L"347af95d-9cca-45a7-a584-2d9006bb47f7";
    EXPECT_FALSE(InstallCore::AES256Crypto::Encrypt(text, GetParam().key, kIv));
    EXPECT_EQ(text, L"347af95d-9cca-45a7-a584-2d9006bb47f7");
}

INSTANTIATE_TEST_SUITE_P(Cases, EncryptShortKey,
                         ::testing::Values(ShortKeyCase{"Empty", L""}, ShortKeyCase{"ElevenBytes", L"abcdefghijk"},
                                           // Five characters, ten UTF-8 bytes.
                                           ShortKeyCase{"FewMultiByteCharacters", L"\u00e4\u00f6\u00fc\u00df\u00e9"}),
                         [](const ::testing::TestParamInfo<ShortKeyCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(EncryptTest, DifferentIvPassPhrasesGiveDifferentNames) {
    std::wstring a = L"347af95d-9cca-45a7-a584-2d9006bb47f7";
    std::wstring b = a;
    ASSERT_TRUE(InstallCore::AES256Crypto::Encrypt(a, kKey, kIv));
    ASSERT_TRUE(InstallCore::AES256Crypto::Encrypt(b, kKey, L"another iv pass phrase"));
    EXPECT_NE(a, b);
}

TEST(Rfc2898DeriveBytesTest, MatchesPbkdf2HmacSha1WithAThousandRounds) {
    const auto bytes = InstallCore::Rfc2898DeriveBytes("password", "salt", 20);
    const std::vector<std::uint8_t> expected = {0x6e, 0x88, 0xbe, 0x8b, 0xad, 0x7e, 0xae, 0x9d, 0x9e, 0x10,
                                                0xaa, 0x06, 0x12, 0x24, 0x03, 0x4f, 0xed, 0x48, 0xd0, 0x3f};
    EXPECT_EQ(bytes, expected);
}

TEST(Rfc2898DeriveBytesTest, ZeroLengthIsAFailure) {
    EXPECT_TRUE(InstallCore::Rfc2898DeriveBytes("password", "salt", 0).empty());
}

struct BadKeyCase {
    const char* name;
    std::size_t keyBytes;
    std::size_t ivBytes;
};

class AES256BadKey : public ::testing::TestWithParam<BadKeyCase> {};

TEST_P(AES256BadKey, EncryptFailsAndLeavesTheOutputAlone) {
    InstallCore::AES256 aes(std::vector<std::uint8_t>(GetParam().keyBytes, 1),
                            std::vector<std::uint8_t>(GetParam().ivBytes, 2));
    std::vector<std::uint8_t> cipher = {9};
    EXPECT_FALSE(aes.Encrypt({1, 2, 3}, cipher));
    EXPECT_EQ(cipher, std::vector<std::uint8_t>{9});
}

INSTANTIATE_TEST_SUITE_P(Cases, AES256BadKey,
                         ::testing::Values(BadKeyCase{"ShortKey", 16, 16}, BadKeyCase{"ShortIv", 32, 8},
                                           BadKeyCase{"Empty", 0, 0}),
                         [](const ::testing::TestParamInfo<BadKeyCase>& info) { return std::string(info.param.name); });

TEST(AES256Test, BufferIsRoundedUpToTheNextBlock) {
    InstallCore::AES256 aes(std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>(16, 2));
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 32u}) {
        std::vector<std::uint8_t> cipher;
        ASSERT_TRUE(aes.Encrypt(std::vector<std::uint8_t>(n, 7), cipher)) << n;
        EXPECT_EQ(cipher.size(), (n & ~std::size_t{15}) + 16) << n;
    }
}

TEST(Base64Test, EncodesWithPaddingOnOneLine) {
    const struct {
        std::vector<std::uint8_t> bytes;
        std::wstring text;
    } cases[] = {{{}, L""}, {{'f'}, L"Zg=="}, {{'f', 'o'}, L"Zm8="}, {{'f', 'o', 'o'}, L"Zm9v"},
                 {std::vector<std::uint8_t>(60, 0xff), std::wstring(80, L'/')}};
    for (const auto& c : cases) {
        std::wstring text = L"before";
        ASSERT_TRUE(InstallCore::EncodeBase64(c.bytes, text));
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace
}  // namespace aes256_crypto_test
