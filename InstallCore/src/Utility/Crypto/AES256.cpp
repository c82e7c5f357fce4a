#include "InstallCore/src/Utility/Crypto/AES256.h"

#include "Integration/core_log.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>

namespace InstallCore {

namespace {
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kIvBytes = 16;
constexpr std::size_t kBlockBytes = 16;

int LastCryptoError() {
    return static_cast<int>(ERR_get_error() & INT_MAX);
}
}  // namespace

void AES256::ContextDeleter::operator()(evp_cipher_ctx_st* context) const noexcept {
    EVP_CIPHER_CTX_free(context);
}

AES256::AES256(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& iv)
    : context_(EVP_CIPHER_CTX_new()) {
    if (!context_) {
        CORE_LOG(4, L"CryptAcquireContext() Failed, GetLastError() = %d", LastCryptoError());
        return;
    }
    if (key.size() != kKeyBytes) {
        CORE_LOG(4, L"CryptImportKey() failed. Error: %d", LastCryptoError());
        return;
    }
    if (iv.size() != kIvBytes) {
        CORE_LOG(4, L"CryptSetKeyParam() failed. Error: %d", LastCryptoError());
        return;
    }
    // The cipher is looked up once, here: each Encrypt only sets the key and IV again.
    if (EVP_EncryptInit_ex(context_.get(), EVP_aes_256_cbc(), nullptr, nullptr, nullptr) != 1) {
        CORE_LOG(4, L"CryptImportKey() failed. Error: %d", LastCryptoError());
        return;
    }
    key_ = key;
    iv_ = iv;
    ready_ = true;
}

AES256::~AES256() {
    // The key must not linger in freed memory.
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

bool AES256::Encrypt(const std::vector<std::uint8_t>& plain, std::vector<std::uint8_t>& cipher) {
    const std::size_t size = (plain.size() & ~(kBlockBytes - 1)) + kBlockBytes;
    bool ok = ready_ && plain.size() < static_cast<std::size_t>(INT_MAX) - kBlockBytes;
    std::vector<std::uint8_t> buffer(size, 0);
    int written = 0;
    int finalWritten = 0;
    if (ok) {
        // Each run starts from the key's IV, so one object gives the same result every time.
        ok = EVP_EncryptInit_ex(context_.get(), nullptr, nullptr, key_.data(), iv_.data()) == 1 &&
             EVP_EncryptUpdate(context_.get(), buffer.data(), &written, plain.data(),
                               static_cast<int>(plain.size())) == 1 &&
             EVP_EncryptFinal_ex(context_.get(), buffer.data() + written, &finalWritten) == 1 &&
             static_cast<std::size_t>(written + finalWritten) == size;
    }
    if (!ok) {
        CORE_LOG(4, L"CryptEncrypt() failed. Error: %d", LastCryptoError());
        return false;
    }
    cipher = std::move(buffer);
    return true;
}

}  // namespace InstallCore
