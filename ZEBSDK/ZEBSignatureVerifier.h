#pragma once

#include "platform/crypto/BCryptAPI.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Orlix {

inline constexpr std::size_t kZebPublicKeyBlobSize = 104;  // magic, key length 48, X, Y
using ZebPublicKeyBlob = std::array<std::uint8_t, kZebPublicKeyBlobSize>;

// The archive-signing public key the build generated, as an ECCPUBLICBLOB.
const ZebPublicKeyBlob& BuiltInZebPublicKey() noexcept;

// One ECDSA P-384 / SHA-384 check over one or more buffers. Lives for one check; used by one thread.
class ZEBSignatureVerifier {
public:
    explicit ZEBSignatureVerifier(std::shared_ptr<platform::BCryptAPI> api = nullptr);
    // Verifies against another key (tests, tools); production uses the built-in key.
    ZEBSignatureVerifier(std::shared_ptr<platform::BCryptAPI> api, const ZebPublicKeyBlob& publicKey);
    ~ZEBSignatureVerifier();
    ZEBSignatureVerifier(const ZEBSignatureVerifier&) = delete;
    ZEBSignatureVerifier& operator=(const ZEBSignatureVerifier&) = delete;

    bool CreateHash();
    bool HashData(const std::uint8_t* buffer, std::uint32_t length);
    bool FinishHash();
    bool Verify(const std::uint8_t* signature, std::uint32_t length);

private:
    void Open(const ZebPublicKeyBlob& publicKey);
    void DestroyHashHandle() noexcept;

    struct HeapFree {
        void operator()(std::uint8_t* p) const noexcept;
    };

    std::shared_ptr<platform::BCryptAPI> api_;
    platform::BCRYPT_ALG_HANDLE signatureAlgorithm_ = nullptr;
    platform::BCRYPT_ALG_HANDLE hashAlgorithm_ = nullptr;
    platform::BCRYPT_KEY_HANDLE publicKey_ = nullptr;
    platform::BCRYPT_KEY_HANDLE secondKey_ = nullptr;
    std::unique_ptr<std::uint8_t, HeapFree> hashObject_;
    std::unique_ptr<std::uint8_t, HeapFree> digest_;
    platform::BCRYPT_HASH_HANDLE hash_ = nullptr;
    std::uint32_t digestLength_ = 0;
};

namespace Internal::v2 {

inline constexpr std::uint32_t kZebSignatureLength = 96;

// SHA-384 over first then second buffer, verified against the 96-byte signature with the built-in key.
bool VerifyZEBBuffers(const std::uint8_t* first, std::uint32_t firstLength, const std::uint8_t* second,
                      std::uint32_t secondLength, const std::uint8_t* signature);
// The same against another key.
bool VerifyZEBBuffersWithKey(const std::uint8_t* first, std::uint32_t firstLength, const std::uint8_t* second,
                             std::uint32_t secondLength, const std::uint8_t* signature,
                             const ZebPublicKeyBlob& publicKey);

}  // namespace Internal::v2
}  // namespace Orlix
