#pragma once

#include <cstdint>

// The table of cryptography calls behind the archive verifier, replaceable in tests. The calls keep the shapes
// and status numbers of the Windows cryptography interface; the default table runs on OpenSSL.
namespace Orlix {

using BCryptStatus = std::int32_t;  // NTSTATUS: negative = failure
using BCRYPT_HANDLE = void*;
using BCRYPT_ALG_HANDLE = void*;
using BCRYPT_KEY_HANDLE = void*;
using BCRYPT_HASH_HANDLE = void*;

inline constexpr BCryptStatus kBCryptSuccess = 0;
inline constexpr BCryptStatus kBCryptInvalidHandle = static_cast<BCryptStatus>(0xC0000008u);
inline constexpr BCryptStatus kBCryptInvalidParameter = static_cast<BCryptStatus>(0xC000000Du);
inline constexpr BCryptStatus kBCryptNoMemory = static_cast<BCryptStatus>(0xC0000017u);
inline constexpr BCryptStatus kBCryptBufferTooSmall = static_cast<BCryptStatus>(0xC0000023u);
inline constexpr BCryptStatus kBCryptNotSupported = static_cast<BCryptStatus>(0xC00000BBu);
inline constexpr BCryptStatus kBCryptInvalidSignature = static_cast<BCryptStatus>(0xC000A000u);

inline constexpr const wchar_t* kBCryptEcdsaP384Algorithm = L"ECDSA_P384";
inline constexpr const wchar_t* kBCryptSha384Algorithm = L"SHA384";
inline constexpr const wchar_t* kBCryptEccPublicBlob = L"ECCPUBLICBLOB";
inline constexpr const wchar_t* kBCryptObjectLength = L"ObjectLength";
inline constexpr const wchar_t* kBCryptHashLength = L"HashDigestLength";
inline constexpr std::uint32_t kBCryptEcdsaPublicP384Magic = 0x33534345u;  // "ECS3"

class BCryptAPI {
public:
    virtual ~BCryptAPI() = default;
    virtual BCryptStatus OpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, const wchar_t* algorithmId,
                                               const wchar_t* implementation, std::uint32_t flags);
    virtual BCryptStatus ImportKeyPair(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE importKey,
                                       const wchar_t* blobType, BCRYPT_KEY_HANDLE* key, const std::uint8_t* input,
                                       std::uint32_t inputSize, std::uint32_t flags);
    virtual BCryptStatus GetProperty(BCRYPT_HANDLE object, const wchar_t* property, std::uint8_t* output,
                                     std::uint32_t outputSize, std::uint32_t* result, std::uint32_t flags);
    virtual BCryptStatus CreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, std::uint8_t* hashObject,
                                    std::uint32_t hashObjectSize, const std::uint8_t* secret,
                                    std::uint32_t secretSize, std::uint32_t flags);
    virtual BCryptStatus FinishHash(BCRYPT_HASH_HANDLE hash, std::uint8_t* output, std::uint32_t outputSize,
                                    std::uint32_t flags);
    virtual BCryptStatus HashData(BCRYPT_HASH_HANDLE hash, const std::uint8_t* input, std::uint32_t inputSize,
                                  std::uint32_t flags);
    virtual BCryptStatus SignHash(BCRYPT_KEY_HANDLE key, const void* paddingInfo, const std::uint8_t* input,
                                  std::uint32_t inputSize, std::uint8_t* output, std::uint32_t outputSize,
                                  std::uint32_t* result, std::uint32_t flags);
    virtual BCryptStatus VerifySignature(BCRYPT_KEY_HANDLE key, const void* paddingInfo, const std::uint8_t* hash,
                                         std::uint32_t hashSize, const std::uint8_t* signature,
                                         std::uint32_t signatureSize, std::uint32_t flags);
    // The releasing calls, which the verifier makes through the same table so that handles stay matched.
    virtual BCryptStatus DestroyHash(BCRYPT_HASH_HANDLE hash);
    virtual BCryptStatus DestroyKey(BCRYPT_KEY_HANDLE key);
    virtual BCryptStatus CloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, std::uint32_t flags);
};

}  // namespace Orlix
