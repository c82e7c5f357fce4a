#include "InstallCore/src/Utility/Crypto/AES256Crypto.h"

#include "InstallCore/src/Utility/Crypto/Base64.h"
#include "InstallCore/src/Utility/Crypto/Rfc2898DeriveBytes.h"
#include "InstallCore/src/Utility/FileSystem/TextConversion.h"
#include "Integration/core_log.h"

#include <cstdint>
#include <vector>

namespace InstallCore::AES256Crypto {

namespace {
constexpr std::size_t kSaltBytes = 12;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kIvBytes = 16;
}  // namespace

PassPhraseCipher::PassPhraseCipher(const std::wstring& keyPassPhrase, const std::wstring& ivPassPhrase) {
    const std::string key = WideToUtf8(keyPassPhrase);
    const std::string iv = WideToUtf8(ivPassPhrase);

    // A shorter phrase would salt with fewer bytes than the derivation is meant to have.
    if (key.size() < kSaltBytes) {
        failure_ = L"Key pass phrase is shorter than 12 bytes";
        return;
    }
    const std::string salt = key.substr(0, kSaltBytes);

    const auto keyBytes = Rfc2898DeriveBytes(key, salt, kKeyBytes);
    if (keyBytes.empty()) {
        failure_ = L"Rfc2898DeriveBytes failed while creating KEY";
        return;
    }
    const auto ivBytes = Rfc2898DeriveBytes(iv, salt, kIvBytes);
    if (ivBytes.empty()) {
        failure_ = L"Rfc2898DeriveBytes failed while creating IV";
        return;
    }
    aes_ = std::make_unique<AES256>(keyBytes, ivBytes);
}

bool PassPhraseCipher::Encrypt(std::wstring& text) {
    if (failure_ != nullptr) {
        CORE_LOG(4, L"%ls", failure_);
        return false;
    }
    const std::string plain = WideToUtf8(text);
    std::vector<std::uint8_t> cipher;
    if (!aes_->Encrypt(std::vector<std::uint8_t>(plain.begin(), plain.end()), cipher)) {
        CORE_LOG(4, L"AES256::Encrypt failed");
        return false;
    }
    std::wstring encoded;
    if (!EncodeBase64(cipher, encoded)) {
        // An empty name reported as success would switch the single-instance guard off.
        CORE_LOG(4, L"Base64 conversion of the ciphertext failed");
        return false;
    }
    text = std::move(encoded);
    return true;
}

bool Encrypt(std::wstring& text, const std::wstring& keyPassPhrase, const std::wstring& ivPassPhrase) {
    return PassPhraseCipher(keyPassPhrase, ivPassPhrase).Encrypt(text);
}

}  // namespace InstallCore::AES256Crypto
