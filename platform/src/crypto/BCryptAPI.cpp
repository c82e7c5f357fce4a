#include "ZEBSDK/BCryptAPI.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>
#include <string_view>

namespace Orlix {

namespace {

enum class AlgorithmKind { EcdsaP384, Sha384 };

struct Algorithm {
    AlgorithmKind kind;
};
struct Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};
struct Hash {
    EVP_MD_CTX* context = nullptr;
    ~Hash() { EVP_MD_CTX_free(context); }
};

constexpr std::uint32_t kP384FieldSize = 48;
constexpr std::uint32_t kSha384Length = 48;
// The hash state lives in OpenSSL; the caller's object buffer is only sized, as the interface asks for one.
constexpr std::uint32_t kHashObjectLength = 16;

struct BnDeleter {
    void operator()(BIGNUM* bn) const noexcept { BN_free(bn); }
};
struct SigDeleter {
    void operator()(ECDSA_SIG* sig) const noexcept { ECDSA_SIG_free(sig); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};

}  // namespace

BCryptStatus BCryptAPI::OpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, const wchar_t* algorithmId,
                                              const wchar_t*, std::uint32_t) {
    if (algorithm == nullptr || algorithmId == nullptr) return kBCryptInvalidParameter;
    *algorithm = nullptr;
    const std::wstring_view id(algorithmId);
    AlgorithmKind kind;
    if (id == kBCryptEcdsaP384Algorithm) {
        kind = AlgorithmKind::EcdsaP384;
    } else if (id == kBCryptSha384Algorithm) {
        kind = AlgorithmKind::Sha384;
    } else {
        return kBCryptNotSupported;
    }
    *algorithm = std::make_unique<Algorithm>(Algorithm{kind}).release();
    return kBCryptSuccess;
}

BCryptStatus BCryptAPI::ImportKeyPair(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE, const wchar_t* blobType,
                                      BCRYPT_KEY_HANDLE* key, const std::uint8_t* input, std::uint32_t inputSize,
                                      std::uint32_t) {
    if (key == nullptr) return kBCryptInvalidParameter;
    *key = nullptr;
    if (algorithm == nullptr) return kBCryptInvalidHandle;
    if (static_cast<Algorithm*>(algorithm)->kind != AlgorithmKind::EcdsaP384 || blobType == nullptr ||
        std::wstring_view(blobType) != kBCryptEccPublicBlob || input == nullptr || inputSize != 8 + 2 * kP384FieldSize)
        return kBCryptInvalidParameter;
    std::uint32_t magic = 0;
    std::uint32_t length = 0;
    std::memcpy(&magic, input, 4);
    std::memcpy(&length, input + 4, 4);
    if (magic != kBCryptEcdsaPublicP384Magic || length != kP384FieldSize) return kBCryptInvalidParameter;

    unsigned char point[1 + 2 * kP384FieldSize];
    point[0] = 0x04;  // uncompressed X || Y
    std::memcpy(point + 1, input + 8, 2 * kP384FieldSize);
    char group[] = "secp384r1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point)),
        OSSL_PARAM_construct_end(),
    };
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
        EVP_PKEY_fromdata(context.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) <= 0 || pkey == nullptr)
        return kBCryptInvalidParameter;
    auto owned = std::make_unique<Key>();
    owned->pkey = pkey;
    // A point that is not on the curve is refused here rather than at verification.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) <= 0) return kBCryptInvalidParameter;
    *key = owned.release();
    return kBCryptSuccess;
}

BCryptStatus BCryptAPI::GetProperty(BCRYPT_HANDLE object, const wchar_t* property, std::uint8_t* output,
                                    std::uint32_t outputSize, std::uint32_t* result, std::uint32_t) {
    if (object == nullptr) return kBCryptInvalidHandle;
    if (property == nullptr || result == nullptr) return kBCryptInvalidParameter;
    if (static_cast<Algorithm*>(object)->kind != AlgorithmKind::Sha384) return kBCryptNotSupported;
    const std::wstring_view name(property);
    std::uint32_t value;
    if (name == kBCryptObjectLength) {
        value = kHashObjectLength;
    } else if (name == kBCryptHashLength) {
        value = kSha384Length;
    } else {
        return kBCryptNotSupported;
    }
    *result = sizeof(value);
    if (output == nullptr || outputSize < sizeof(value)) return kBCryptBufferTooSmall;
    std::memcpy(output, &value, sizeof(value));
    return kBCryptSuccess;
}

BCryptStatus BCryptAPI::CreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, std::uint8_t*,
                                   std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint32_t) {
    if (hash == nullptr) return kBCryptInvalidParameter;
    *hash = nullptr;
    if (algorithm == nullptr) return kBCryptInvalidHandle;
    if (static_cast<Algorithm*>(algorithm)->kind != AlgorithmKind::Sha384) return kBCryptNotSupported;
    auto owned = std::make_unique<Hash>();
    owned->context = EVP_MD_CTX_new();
    if (owned->context == nullptr) return kBCryptNoMemory;
    if (EVP_DigestInit_ex(owned->context, EVP_sha384(), nullptr) != 1) return kBCryptNotSupported;
    *hash = owned.release();
    return kBCryptSuccess;
}

BCryptStatus BCryptAPI::FinishHash(BCRYPT_HASH_HANDLE hash, std::uint8_t* output, std::uint32_t outputSize,
                                   std::uint32_t) {
    if (hash == nullptr) return kBCryptInvalidHandle;
    if (output == nullptr || outputSize != kSha384Length) return kBCryptInvalidParameter;
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(static_cast<Hash*>(hash)->context, output, &written) != 1) return kBCryptInvalidHandle;
    return kBCryptSuccess;
}

BCryptStatus BCryptAPI::HashData(BCRYPT_HASH_HANDLE hash, const std::uint8_t* input, std::uint32_t inputSize,
                                 std::uint32_t) {
    if (hash == nullptr) return kBCryptInvalidHandle;
    if (input == nullptr && inputSize != 0) return kBCryptInvalidParameter;
    if (inputSize != 0 && EVP_DigestUpdate(static_cast<Hash*>(hash)->context, input, inputSize) != 1)
        return kBCryptInvalidHandle;
    return kBCryptSuccess;
}

BCryptStatus BCryptAPI::SignHash(BCRYPT_KEY_HANDLE, const void*, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                                 std::uint32_t, std::uint32_t*, std::uint32_t) {
    // Only public keys are ever imported here: there is nothing to sign with.
    return kBCryptNotSupported;
}

BCryptStatus BCryptAPI::VerifySignature(BCRYPT_KEY_HANDLE key, const void*, const std::uint8_t* hash,
                                        std::uint32_t hashSize, const std::uint8_t* signature,
                                        std::uint32_t signatureSize, std::uint32_t) {
    if (key == nullptr) return kBCryptInvalidHandle;
    if (hash == nullptr || signature == nullptr || signatureSize != 2 * kP384FieldSize || hashSize == 0)
        return kBCryptInvalidParameter;
    std::unique_ptr<BIGNUM, BnDeleter> r(BN_bin2bn(signature, kP384FieldSize, nullptr));
    std::unique_ptr<BIGNUM, BnDeleter> s(BN_bin2bn(signature + kP384FieldSize, kP384FieldSize, nullptr));
    std::unique_ptr<ECDSA_SIG, SigDeleter> sig(ECDSA_SIG_new());
    if (!r || !s || !sig) return kBCryptNoMemory;
    if (ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return kBCryptNoMemory;
    (void)r.release();
    (void)s.release();
    unsigned char* der = nullptr;
    const int derSize = i2d_ECDSA_SIG(sig.get(), &der);
    if (derSize <= 0) return kBCryptNoMemory;
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(der, [](unsigned char* p) { OPENSSL_free(p); });
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, static_cast<Key*>(key)->pkey, nullptr));
    if (!context || EVP_PKEY_verify_init(context.get()) <= 0) return kBCryptInvalidHandle;
    // r or s of 0 or >= n are refused by the verification itself; a high s is valid.
    if (EVP_PKEY_verify(context.get(), der, static_cast<std::size_t>(derSize), hash, hashSize) != 1)
        return kBCryptInvalidSignature;
    return kBCryptSuccess;
}

BCryptStatus BCryptAPI::DestroyHash(BCRYPT_HASH_HANDLE hash) {
    if (hash == nullptr) return kBCryptInvalidHandle;
    std::unique_ptr<Hash> owned(static_cast<Hash*>(hash));
    return kBCryptSuccess;
}

BCryptStatus BCryptAPI::DestroyKey(BCRYPT_KEY_HANDLE key) {
    if (key == nullptr) return kBCryptInvalidHandle;
    std::unique_ptr<Key> owned(static_cast<Key*>(key));
    return kBCryptSuccess;
}

BCryptStatus BCryptAPI::CloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, std::uint32_t) {
    if (algorithm == nullptr) return kBCryptInvalidHandle;
    std::unique_ptr<Algorithm> owned(static_cast<Algorithm*>(algorithm));
    return kBCryptSuccess;
}

}  // namespace Orlix
