#pragma once

#include <cstdint>

// The table of CNG cryptography calls, replaceable in tests. The calls keep the shapes and status numbers of the
// Windows interface (callers translate and log those numbers); the default table runs on OpenSSL.
//
// Algorithms: "ECDSA_P256", "ECDSA_P384", "SHA256", "SHA384", "SHA512". A hash made with a secret is an HMAC over
// that hash with the secret as key. Key blobs are the CNG ECC blobs: u32 magic, u32 key length, X, Y (public) and
// d (private), all big-endian; magics "ECS1"/"ECS2" for P-256 and "ECS3"/"ECS4" for P-384.
namespace platform {

using BCryptStatus = std::int32_t;  // NTSTATUS: negative = failure
using BCRYPT_HANDLE = void*;
using BCRYPT_ALG_HANDLE = void*;
using BCRYPT_KEY_HANDLE = void*;
using BCRYPT_HASH_HANDLE = void*;

inline constexpr BCryptStatus kBCryptSuccess = 0;
inline constexpr BCryptStatus kBCryptUnsuccessful = static_cast<BCryptStatus>(0xC0000001u);
inline constexpr BCryptStatus kBCryptNotImplemented = static_cast<BCryptStatus>(0xC0000002u);
inline constexpr BCryptStatus kBCryptInvalidHandle = static_cast<BCryptStatus>(0xC0000008u);
inline constexpr BCryptStatus kBCryptInvalidParameter = static_cast<BCryptStatus>(0xC000000Du);
inline constexpr BCryptStatus kBCryptNoMemory = static_cast<BCryptStatus>(0xC0000017u);
inline constexpr BCryptStatus kBCryptBufferTooSmall = static_cast<BCryptStatus>(0xC0000023u);
inline constexpr BCryptStatus kBCryptDataError = static_cast<BCryptStatus>(0xC000003Eu);
inline constexpr BCryptStatus kBCryptNotSupported = static_cast<BCryptStatus>(0xC00000BBu);
inline constexpr BCryptStatus kBCryptInvalidBufferSize = static_cast<BCryptStatus>(0xC0000206u);
inline constexpr BCryptStatus kBCryptNotFound = static_cast<BCryptStatus>(0xC0000225u);
inline constexpr BCryptStatus kBCryptInvalidSignature = static_cast<BCryptStatus>(0xC000A000u);
inline constexpr BCryptStatus kBCryptHmacNotSupported = static_cast<BCryptStatus>(0xC000A001u);
inline constexpr BCryptStatus kBCryptAuthTagMismatch = static_cast<BCryptStatus>(0xC000A002u);

inline constexpr const wchar_t* kBCryptEcdsaP256Algorithm = L"ECDSA_P256";
inline constexpr const wchar_t* kBCryptEcdsaP384Algorithm = L"ECDSA_P384";
inline constexpr const wchar_t* kBCryptSha256Algorithm = L"SHA256";
inline constexpr const wchar_t* kBCryptSha384Algorithm = L"SHA384";
inline constexpr const wchar_t* kBCryptSha512Algorithm = L"SHA512";
inline constexpr const wchar_t* kBCryptEccPublicBlob = L"ECCPUBLICBLOB";
inline constexpr const wchar_t* kBCryptEccPrivateBlob = L"ECCPRIVATEBLOB";
inline constexpr const wchar_t* kBCryptObjectLength = L"ObjectLength";
inline constexpr const wchar_t* kBCryptHashLength = L"HashDigestLength";
inline constexpr const wchar_t* kBCryptHashBlockLength = L"HashBlockLength";
inline constexpr std::uint32_t kBCryptEcdsaPublicP256Magic = 0x31534345u;   // "ECS1"
inline constexpr std::uint32_t kBCryptEcdsaPrivateP256Magic = 0x32534345u;  // "ECS2"
inline constexpr std::uint32_t kBCryptEcdsaPublicP384Magic = 0x33534345u;   // "ECS3"
inline constexpr std::uint32_t kBCryptEcdsaPrivateP384Magic = 0x34534345u;  // "ECS4"

class BCryptAPI {
public:
    virtual ~BCryptAPI() = default;
    virtual BCryptStatus OpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, const wchar_t* algorithmId,
                                               const wchar_t* implementation, std::uint32_t flags);
    // ECCPUBLICBLOB or ECCPRIVATEBLOB of the provider's curve. A point off the curve, or a private scalar outside
    // 1..n-1, fails with kBCryptInvalidParameter.
    virtual BCryptStatus ImportKeyPair(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE importKey,
                                       const wchar_t* blobType, BCRYPT_KEY_HANDLE* key, const std::uint8_t* input,
                                       std::uint32_t inputSize, std::uint32_t flags);
    // ObjectLength, HashDigestLength and HashBlockLength of a hash provider (4 bytes each).
    virtual BCryptStatus GetProperty(BCRYPT_HANDLE object, const wchar_t* property, std::uint8_t* output,
                                     std::uint32_t outputSize, std::uint32_t* result, std::uint32_t flags);
    virtual BCryptStatus CreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, std::uint8_t* hashObject,
                                    std::uint32_t hashObjectSize, const std::uint8_t* secret,
                                    std::uint32_t secretSize, std::uint32_t flags);
    virtual BCryptStatus FinishHash(BCRYPT_HASH_HANDLE hash, std::uint8_t* output, std::uint32_t outputSize,
                                    std::uint32_t flags);
    virtual BCryptStatus HashData(BCRYPT_HASH_HANDLE hash, const std::uint8_t* input, std::uint32_t inputSize,
                                  std::uint32_t flags);
    // r || s, each the curve's field size. With a null output only the size is reported.
    virtual BCryptStatus SignHash(BCRYPT_KEY_HANDLE key, const void* paddingInfo, const std::uint8_t* input,
                                  std::uint32_t inputSize, std::uint8_t* output, std::uint32_t outputSize,
                                  std::uint32_t* result, std::uint32_t flags);
    // kBCryptInvalidSignature for a signature that does not verify, including r or s of 0 or >= n.
    virtual BCryptStatus VerifySignature(BCRYPT_KEY_HANDLE key, const void* paddingInfo, const std::uint8_t* hash,
                                         std::uint32_t hashSize, const std::uint8_t* signature,
                                         std::uint32_t signatureSize, std::uint32_t flags);
    // A key of the provider's curve (length in bits must match it), generated by FinalizeKeyPair.
    virtual BCryptStatus GenerateKeyPair(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE* key, std::uint32_t length,
                                         std::uint32_t flags);
    virtual BCryptStatus FinalizeKeyPair(BCRYPT_KEY_HANDLE key, std::uint32_t flags);
    // ECCPUBLICBLOB or ECCPRIVATEBLOB; with a null output only the size is reported.
    virtual BCryptStatus ExportKey(BCRYPT_KEY_HANDLE key, BCRYPT_KEY_HANDLE exportKey, const wchar_t* blobType,
                                   std::uint8_t* output, std::uint32_t outputSize, std::uint32_t* result,
                                   std::uint32_t flags);
    // The releasing calls, made through the same table so that handles stay matched.
    virtual BCryptStatus DestroyHash(BCRYPT_HASH_HANDLE hash);
    virtual BCryptStatus DestroyKey(BCRYPT_KEY_HANDLE key);
    virtual BCryptStatus CloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, std::uint32_t flags);
};

}  // namespace platform
