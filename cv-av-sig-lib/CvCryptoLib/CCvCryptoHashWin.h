#pragma once

#include "cv-av-sig-lib/CvCryptoLib/CvCryptoHashWinTraits.h"
#include "cv-av-sig-lib/CvCryptoLib/ICvCryptoAlgorithm.h"
#include "platform/crypto/BCryptAPI.h"

#include <cstdint>
#include <memory>

namespace CvCryptoLib {

// SHA-256, SHA-384 or SHA-512 over the CNG call table; every result is a library code (CWinError.h).
class CCvCryptoHashWin : public ICvCryptoAlgorithm {
public:
    // A null table uses the default one.
    explicit CCvCryptoHashWin(std::shared_ptr<platform::BCryptAPI> api = nullptr);
    ~CCvCryptoHashWin() override;
    CCvCryptoHashWin(const CCvCryptoHashWin&) = delete;
    CCvCryptoHashWin& operator=(const CCvCryptoHashWin&) = delete;

    std::uint32_t AlgorithmId() const noexcept override;
    const wchar_t* AlgorithmName() const noexcept override;

    // 1, 2 or 3 (0 is a bad argument, any other id not supported).
    std::uint32_t Initialize(std::uint32_t algorithmId) noexcept;
    virtual std::uint32_t GetDigestSize(std::uint32_t* size) const noexcept;
    virtual std::uint32_t GetHashBlockLength(std::uint32_t* length) const noexcept;
    // Update and Final over one buffer; a used hash is reset first.
    virtual std::uint32_t Hash(const std::uint8_t* input, std::uint32_t length, std::uint8_t* output) noexcept;
    // A null input of length 0 hashes nothing and still counts as used.
    virtual std::uint32_t Update(const std::uint8_t* input, std::uint32_t length) noexcept;
    // Writes the digest (GetDigestSize bytes) and leaves the object fresh.
    virtual std::uint32_t Final(std::uint8_t* output) noexcept;
    virtual bool Reset() noexcept;
    // A new hash on the provider; with a secret it is an HMAC keyed by it.
    virtual std::uint32_t CreateHash(const std::uint8_t* secret, std::uint32_t secretLength) noexcept;
    // The digest of everything hashed so far, for the signature class.
    std::uint32_t GetDigest(std::uint8_t* output) noexcept;

private:
    void DestroyHash() noexcept;
    void CloseProvider() noexcept;

    bool used_ = false;
    platform::BCRYPT_ALG_HANDLE algorithm_ = nullptr;
    platform::BCRYPT_HASH_HANDLE hash_ = nullptr;
    std::unique_ptr<CvCryptoHashWinTraits> traits_;
    std::shared_ptr<platform::BCryptAPI> api_;
};

}  // namespace CvCryptoLib
