#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct evp_cipher_ctx_st;

namespace InstallCore {

// An AES-256-CBC key with its IV, PKCS #7 padding. A bad key or IV is logged by the constructor and makes every
// Encrypt fail; the cipher context is freed with the object.
class AES256 {
public:
    AES256(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& iv);
    ~AES256();
    AES256(const AES256&) = delete;
    AES256& operator=(const AES256&) = delete;

    // Enciphers the whole of `plain` as one final block run: the result is its size rounded up to the next
    // multiple of 16 (one block more when it already is one). `cipher` is untouched on failure.
    bool Encrypt(const std::vector<std::uint8_t>& plain, std::vector<std::uint8_t>& cipher);

private:
    struct ContextDeleter {
        void operator()(evp_cipher_ctx_st* context) const noexcept;
    };
    std::unique_ptr<evp_cipher_ctx_st, ContextDeleter> context_;
    std::vector<std::uint8_t> key_;
    std::vector<std::uint8_t> iv_;
    bool ready_ = false;
};

}  // namespace InstallCore
