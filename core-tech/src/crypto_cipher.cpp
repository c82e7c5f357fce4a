#include "core_tech/crypto.h"

#include "core_tech/error_category.h"
#include "Integration/core_log.h"

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace core_tech::v1::crypto {
namespace {

inline constexpr std::size_t aes_block_length = 16;

struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

// AES in CBC mode with block padding; the key length picks AES-128, -192 or -256.
const EVP_CIPHER* aes_cbc_for(std::size_t key_length) noexcept {
    switch (key_length) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

outcome<std::string> run(bool encrypting, std::uint32_t algorithm, const void* key, std::size_t key_length,
                         const void* iv, std::size_t iv_length, const void* input, std::size_t input_length) {
    if (algorithm >= algorithm_count) return make_ntstatus_error(status_not_found);
    // The digest providers have no block length.
    if (algorithm != algorithm_aes) return make_ntstatus_error(status_not_supported);
    if (iv_length != aes_block_length) {
        if (encrypting) {
            CORE_LOG(4, L"[core.crypto] expected iv of at least %zu bytes. actual %zu bytes", aes_block_length,
                     iv_length);
        } else {
            CORE_LOG(4, L"[core.crypto] expected iv of at least %zu bytes. actual %zu bytes", aes_block_length,
                     iv_length);
        }
        return make_generic_error(EINVAL);
    }
    const EVP_CIPHER* cipher = aes_cbc_for(key_length);
    if (cipher == nullptr || key == nullptr) return make_ntstatus_error(status_invalid_parameter);
    if (input_length > 0 && input == nullptr) return make_ntstatus_error(status_invalid_parameter);
    if (!encrypting && input_length % aes_block_length != 0) return make_ntstatus_error(status_invalid_buffer_size);
    if (input_length > static_cast<std::size_t>(INT32_MAX) - aes_block_length) {
        return make_ntstatus_error(status_invalid_parameter);
    }

    std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return make_ntstatus_error(status_unsuccessful);
    const auto* key_bytes = static_cast<const unsigned char*>(key);
    const auto* iv_bytes = static_cast<const unsigned char*>(iv);
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key_bytes, iv_bytes, encrypting ? 1 : 0) != 1) {
        return make_ntstatus_error(status_unsuccessful);
    }
    std::string result(input_length + aes_block_length, '\0');
    auto* out = reinterpret_cast<unsigned char*>(result.data());
    int written = 0;
    if (input_length > 0 && EVP_CipherUpdate(ctx.get(), out, &written, static_cast<const unsigned char*>(input),
                                             static_cast<int>(input_length)) != 1) {
        return make_ntstatus_error(status_unsuccessful);
    }
    int tail = 0;
    // On decryption a failure here is a bad padding: usually a wrong key or IV, or damaged data.
    if (EVP_CipherFinal_ex(ctx.get(), out + written, &tail) != 1) {
        return make_ntstatus_error(status_invalid_parameter);
    }
    result.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(tail));
    return result;
}

}  // namespace

outcome<std::string> encrypt(std::uint32_t algorithm, const void* key, std::size_t key_length, const void* iv,
                             std::size_t iv_length, const void* input, std::size_t input_length) {
    return run(true, algorithm, key, key_length, iv, iv_length, input, input_length);
}

outcome<std::string> decrypt(std::uint32_t algorithm, const void* key, std::size_t key_length, const void* iv,
                             std::size_t iv_length, const void* input, std::size_t input_length) {
    return run(false, algorithm, key, key_length, iv, iv_length, input, input_length);
}

}  // namespace core_tech::v1::crypto
