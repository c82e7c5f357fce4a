#pragma once

#include "cv-av-sig-lib/CvCryptoLib/CCvCryptoHashWin.h"
#include "cv-av-sig-lib/CvCryptoLib/CvCryptoSignWinTraits_ECDSA_P256.h"
#include "platform/crypto/BCryptAPI.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace CvCryptoLib {

// ECDSA P-256 signing and verification of the data hashed so far, with raw keys (X || Y public, d private, each
// 32 bytes big-endian) and raw signatures (r || s). Each Sign or Verify consumes the hashed data.
class CCvCryptoSignWin {
public:
    // Owns the hash object; a null table uses the default one.
    explicit CCvCryptoSignWin(std::unique_ptr<CCvCryptoHashWin> hash,
                              std::shared_ptr<platform::BCryptAPI> api = nullptr);
    virtual ~CCvCryptoSignWin();
    CCvCryptoSignWin(const CCvCryptoSignWin&) = delete;
    CCvCryptoSignWin& operator=(const CCvCryptoSignWin&) = delete;

    std::uint32_t Initialize() noexcept;

    virtual std::uint32_t AlgorithmId() const noexcept;
    virtual const wchar_t* AlgorithmName() const noexcept;
    virtual std::uint32_t ImportPublicKey(const std::uint8_t* key, std::uint32_t length) noexcept;
    virtual std::uint32_t ImportPrivateKey(const std::uint8_t* key, std::uint32_t length) noexcept;
    virtual std::uint32_t HashData(const std::uint8_t* data, std::uint32_t length) noexcept;
    virtual std::uint32_t GetSignatureSize(std::uint32_t* size) const noexcept;
    virtual std::uint32_t GetPublicKeySize(std::uint32_t* size) const noexcept;
    virtual std::uint32_t GetPrivateKeySize(std::uint32_t* size) const noexcept;
    virtual std::uint32_t Sign(std::uint8_t* output, std::uint32_t length) noexcept;
    virtual std::uint32_t Verify(const std::uint8_t* signature, std::uint32_t length) noexcept;
    // A fresh key pair copied out raw; nothing of it stays in the object.
    virtual std::uint32_t GenerateKeyPair(std::uint8_t* publicKey, std::uint32_t publicLength, std::uint8_t* privateKey,
                                          std::uint32_t privateLength) noexcept;
    virtual std::uint32_t CheckKeyBuffer(const std::uint8_t* key, std::uint32_t length, bool isPublic) const noexcept;
    virtual std::uint32_t GetKeySize(std::uint32_t* size, bool isPublic) const noexcept;
    virtual std::uint32_t IsPublicBlobMagic(std::uint32_t magic, bool* isPublic) const noexcept;
    // Sizes the blob for the magic's kind; with a key, writes the magic, the key size and the key at its place.
    virtual std::uint32_t BuildKeyBlob(std::uint32_t magic, const std::uint8_t* key,
                                       std::vector<std::uint8_t>& blob) const noexcept;
    virtual std::uint32_t ExtractKeyFromBlob(const std::vector<std::uint8_t>& blob,
                                             std::vector<std::uint8_t>& key) const noexcept;
    virtual std::uint32_t ImportKeyPair(const wchar_t* blobType, const std::vector<std::uint8_t>& blob,
                                        platform::BCRYPT_KEY_HANDLE* key) noexcept;

private:
    std::uint32_t ImportKey(const std::uint8_t* key, std::uint32_t length, bool isPublic) noexcept;
    void DestroyKeys() noexcept;

    platform::BCRYPT_ALG_HANDLE algorithm_ = nullptr;
    platform::BCRYPT_KEY_HANDLE publicKey_ = nullptr;
    platform::BCRYPT_KEY_HANDLE privateKey_ = nullptr;
    std::unique_ptr<CvCryptoSignWinTraits_ECDSA_P256> traits_;
    std::unique_ptr<CCvCryptoHashWin> hash_;
    std::shared_ptr<platform::BCryptAPI> api_;
};

}  // namespace CvCryptoLib
