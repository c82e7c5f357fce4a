/*
 * Implements a CNG-style interface for ECDSA on P-256 and P-384 and for SHA-2 and HMAC on top of
 * OpenSSL. Opaque handles are heap objects: an algorithm handle only carries a kind, from which
 * key and hash handles are made, and each has its own destroy call. Keys come ready from an import
 * or in two steps, generate then finalize; hashes go through create, data, finish and destroy.
 * Signatures and key blobs use fixed-width big-endian fields at this interface, while OpenSSL
 * takes DER signatures and encoded points, so much of the code converts between the two.
 */
#include "platform/crypto/BCryptAPI.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <string_view>
#include <vector>

namespace platform {

namespace {

enum class AlgorithmKind { EcdsaP256, EcdsaP384, Sha256, Sha384, Sha512 };

struct Algorithm {
    AlgorithmKind kind;
};
// Owns pkey, which stays null between GenerateKeyPair and FinalizeKeyPair; an imported key has it
// from the start. The member order matters, since NewHandle fills the aggregate by position.
struct Key {
    AlgorithmKind curve;
    EVP_PKEY* pkey = nullptr;
    bool hasPrivate = false;
    ~Key() { EVP_PKEY_free(pkey); }
};
// A handle given out by CreateHash has exactly one of the two contexts set, and a non-null mac is
// how the other methods tell HMAC from a plain digest. The destructor frees both, as OpenSSL's
// free functions accept null.
struct Hash {
    std::uint32_t digestLength = 0;
    EVP_MD_CTX* digest = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    ~Hash() {
        EVP_MD_CTX_free(digest);
        EVP_MAC_CTX_free(mac);
    }
};

// The hash state lives in OpenSSL; the caller's object buffer is only sized, as the interface asks for one.
constexpr std::uint32_t kHashObjectLength = 16;

// Clears the number's memory before freeing it, because the same deleter serves private scalars.
struct BnDeleter {
    void operator()(BIGNUM* bn) const noexcept { BN_clear_free(bn); }
};
struct SigDeleter {
    void operator()(ECDSA_SIG* sig) const noexcept { ECDSA_SIG_free(sig); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct ParamBldDeleter {
    void operator()(OSSL_PARAM_BLD* builder) const noexcept { OSSL_PARAM_BLD_free(builder); }
};
struct ParamDeleter {
    void operator()(OSSL_PARAM* params) const noexcept { OSSL_PARAM_free(params); }
};
struct MacDeleter {
    void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
};
// For buffers that OpenSSL allocates itself, which must go back through OPENSSL_free and not
// delete.
struct OpenSslBytesDeleter {
    void operator()(unsigned char* bytes) const noexcept { OPENSSL_free(bytes); }
};

// A new handle object, or null when memory runs out (the caller reports kBCryptNoMemory).
template <class T, class... Args>
T* NewHandle(Args&&... args) noexcept {
    try {
        // Braces: the handle types are aggregates, which only C++20 compilers build with parentheses.
        return new T{std::forward<Args>(args)...};
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool IsCurve(AlgorithmKind kind) noexcept {
    return kind == AlgorithmKind::EcdsaP256 || kind == AlgorithmKind::EcdsaP384;
}

// Bytes in one coordinate, scalar or signature half. Like the helpers below, it treats every kind
// but P-256 as P-384, so callers check IsCurve first or use the curve stored in a Key.
std::uint32_t FieldSize(AlgorithmKind curve) noexcept { return curve == AlgorithmKind::EcdsaP256 ? 32 : 48; }
const char* GroupName(AlgorithmKind curve) noexcept {
    return curve == AlgorithmKind::EcdsaP256 ? "prime256v1" : "secp384r1";
}
std::uint32_t PublicMagic(AlgorithmKind curve) noexcept {
    return curve == AlgorithmKind::EcdsaP256 ? kBCryptEcdsaPublicP256Magic : kBCryptEcdsaPublicP384Magic;
}
std::uint32_t PrivateMagic(AlgorithmKind curve) noexcept {
    return curve == AlgorithmKind::EcdsaP256 ? kBCryptEcdsaPrivateP256Magic : kBCryptEcdsaPrivateP384Magic;
}

// Null means the kind is a curve; GetProperty and CreateHash use that as their test for a hash
// algorithm.
const EVP_MD* Digest(AlgorithmKind kind) noexcept {
    switch (kind) {
        case AlgorithmKind::Sha256: return EVP_sha256();
        case AlgorithmKind::Sha384: return EVP_sha384();
        case AlgorithmKind::Sha512: return EVP_sha512();
        default: return nullptr;
    }
}
const char* DigestName(AlgorithmKind kind) noexcept {
    switch (kind) {
        case AlgorithmKind::Sha256: return "SHA256";
        case AlgorithmKind::Sha384: return "SHA384";
        default: return "SHA512";
    }
}

// Writes a 4-byte property value with the CNG sizing rules.
BCryptStatus PutUint32(std::uint32_t value, std::uint8_t* output, std::uint32_t outputSize, std::uint32_t* result) {
    *result = sizeof(value);
    // The needed size is already in *result, so a caller can pass a null output to learn it,
    // though the status is then kBCryptBufferTooSmall and not success.
    if (output == nullptr || outputSize < sizeof(value)) return kBCryptBufferTooSmall;
    std::memcpy(output, &value, sizeof(value));
    return kBCryptSuccess;
}

// Reads all bytes with no early exit, so the time taken does not depend on where a nonzero byte
// sits. An empty range counts as zero.
bool AllZero(const std::uint8_t* bytes, std::size_t size) noexcept {
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < size; ++i) any |= bytes[i];
    return any == 0;
}

// A key of `curve` from X || Y (may be null) and d (may be null).
EVP_PKEY* MakeKey(AlgorithmKind curve, const std::uint8_t* point, const std::uint8_t* scalar) {
    // The caller owns the returned key and frees it with EVP_PKEY_free. Null stands for any
    // failure, from lack of memory to a rejected point or scalar. At least one of point and scalar
    // has to be given for there to be a key to build.
    const std::uint32_t field = FieldSize(curve);
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, GroupName(curve), 0) != 1)
        return nullptr;
    // Declared outside the block because the builder keeps only a pointer to the pushed bytes:
    // they have to live until OSSL_PARAM_BLD_to_param copies them. The same holds for d below.
    std::vector<unsigned char> encoded;
    if (point != nullptr) {
        // One format byte and two coordinates: 65 bytes for P-256, 97 for P-384.
        encoded.resize(1 + 2 * field);
        encoded[0] = 0x04;  // uncompressed X || Y
        std::memcpy(encoded.data() + 1, point, 2 * field);
        if (OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()) !=
            1)
            return nullptr;
    }
    std::unique_ptr<BIGNUM, BnDeleter> d;
    if (scalar != nullptr) {
        // The scalar is read as a big-endian number of exactly one field width, so leading zero
        // bytes are fine.
        d.reset(BN_bin2bn(scalar, static_cast<int>(field), nullptr));
        if (!d || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1) return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(builder.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* pkey = nullptr;
    // The selection has to be the key pair when a scalar is present, or the private part would be
    // left out of the import.
    const int selection = scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
        EVP_PKEY_fromdata(context.get(), &pkey, selection, params.get()) <= 0)
        return nullptr;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    // A point off the curve, or a scalar of 0 or >= n, is refused here rather than at first use. Both curves have
    // prime order, so every point on them but infinity has order n: the quick check (on the curve, not infinity)
    // is the whole check, without the full one's multiplication by n.
    const bool valid = check && (point == nullptr || EVP_PKEY_public_check_quick(check.get()) == 1) &&
                       (scalar == nullptr || EVP_PKEY_private_check(check.get()) == 1);
    if (!valid) {
        // pkey is a raw pointer up to here, so the refused key has to be freed by hand.
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return pkey;
}

}  // namespace

// Maps the identifier to a kind by exact, case-sensitive comparison. The provider name and flags
// are ignored. The output is set to null first, so a caller never keeps a stale handle after an
// unknown identifier or a failed allocation.
BCryptStatus BCryptAPI::OpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, const wchar_t* algorithmId,
                                              const wchar_t*, std::uint32_t) {
    if (algorithm == nullptr || algorithmId == nullptr) return kBCryptInvalidParameter;
    *algorithm = nullptr;
    const std::wstring_view id(algorithmId);
    AlgorithmKind kind;
    if (id == kBCryptEcdsaP256Algorithm) {
        kind = AlgorithmKind::EcdsaP256;
    } else if (id == kBCryptEcdsaP384Algorithm) {
        kind = AlgorithmKind::EcdsaP384;
    } else if (id == kBCryptSha256Algorithm) {
        kind = AlgorithmKind::Sha256;
    } else if (id == kBCryptSha384Algorithm) {
        kind = AlgorithmKind::Sha384;
    } else if (id == kBCryptSha512Algorithm) {
        kind = AlgorithmKind::Sha512;
    } else {
        return kBCryptNotFound;
    }
    auto* owned = NewHandle<Algorithm>(kind);
    if (owned == nullptr) return kBCryptNoMemory;
    *algorithm = owned;
    return kBCryptSuccess;
}

// Reads a blob laid out as magic, field length, X, Y and, for a private key, d. The total must
// match exactly: 8 + 2 * 32 = 72 bytes for a P-256 public key, 8 + 3 * 48 = 152 for a P-384
// private one. The curve comes from the algorithm handle and the blob must agree with it. The
// parent key handle and flags are ignored.
BCryptStatus BCryptAPI::ImportKeyPair(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE, const wchar_t* blobType,
                                      BCRYPT_KEY_HANDLE* key, const std::uint8_t* input, std::uint32_t inputSize,
                                      std::uint32_t) {
    if (key == nullptr) return kBCryptInvalidParameter;
    *key = nullptr;
    if (algorithm == nullptr) return kBCryptInvalidHandle;
    const AlgorithmKind curve = static_cast<Algorithm*>(algorithm)->kind;
    // The minimum of 8 bytes covers the two header words copied below, before the full size is
    // known.
    if (!IsCurve(curve) || blobType == nullptr || input == nullptr || inputSize < 8) return kBCryptInvalidParameter;
    const std::wstring_view type(blobType);
    const bool isPrivate = type == kBCryptEccPrivateBlob;
    if (!isPrivate && type != kBCryptEccPublicBlob) return kBCryptInvalidParameter;
    const std::uint32_t field = FieldSize(curve);
    std::uint32_t magic = 0;
    std::uint32_t length = 0;
    // Copied rather than read through a cast, since the blob may not be aligned for a 32-bit load.
    // The header is in host byte order, unlike the big-endian numbers after it.
    std::memcpy(&magic, input, 4);
    std::memcpy(&length, input + 4, 4);
    // This has to pass before point and scalar are read, because MakeKey gets bare pointers and
    // relies on the field widths checked here.
    if (magic != (isPrivate ? PrivateMagic(curve) : PublicMagic(curve)) || length != field ||
        inputSize != 8 + (isPrivate ? 3 : 2) * field)
        return kBCryptInvalidParameter;
    const std::uint8_t* point = input + 8;
    // A private blob made from the scalar alone carries a zero point; the public half is then derived from d.
    if (isPrivate && AllZero(point, 2 * field)) point = nullptr;
    EVP_PKEY* pkey = MakeKey(curve, point, isPrivate ? input + 8 + 2 * field : nullptr);
    if (pkey == nullptr) return kBCryptInvalidParameter;
    auto* owned = NewHandle<Key>(curve, pkey, isPrivate);
    if (owned == nullptr) {
        // No handle took over the key, so it is still this method's to free.
        EVP_PKEY_free(pkey);
        return kBCryptNoMemory;
    }
    *key = owned;
    return kBCryptSuccess;
}

// The object has to be an algorithm handle, as it is read as an Algorithm with no check of its
// real type. Only hash algorithms have properties here; a curve or an unknown name gives
// kBCryptNotSupported.
BCryptStatus BCryptAPI::GetProperty(BCRYPT_HANDLE object, const wchar_t* property, std::uint8_t* output,
                                    std::uint32_t outputSize, std::uint32_t* result, std::uint32_t) {
    if (object == nullptr) return kBCryptInvalidHandle;
    if (property == nullptr || result == nullptr) return kBCryptInvalidParameter;
    const AlgorithmKind kind = static_cast<Algorithm*>(object)->kind;
    const EVP_MD* digest = Digest(kind);
    if (digest == nullptr) return kBCryptNotSupported;
    const std::wstring_view name(property);
    if (name == kBCryptObjectLength) return PutUint32(kHashObjectLength, output, outputSize, result);
    if (name == kBCryptHashLength)
        return PutUint32(static_cast<std::uint32_t>(EVP_MD_get_size(digest)), output, outputSize, result);
    if (name == kBCryptHashBlockLength)
        return PutUint32(static_cast<std::uint32_t>(EVP_MD_get_block_size(digest)), output, outputSize, result);
    return kBCryptNotSupported;
}

// A non-empty secret selects HMAC over the algorithm's digest, anything else the plain digest. The
// object buffer and its size are ignored, so the caller need not keep that buffer alive for the
// handle.
BCryptStatus BCryptAPI::CreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, std::uint8_t*,
                                   std::uint32_t, const std::uint8_t* secret, std::uint32_t secretSize,
                                   std::uint32_t) {
    if (hash == nullptr) return kBCryptInvalidParameter;
    *hash = nullptr;
    if (algorithm == nullptr) return kBCryptInvalidHandle;
    const AlgorithmKind kind = static_cast<Algorithm*>(algorithm)->kind;
    const EVP_MD* digest = Digest(kind);
    if (digest == nullptr) return kBCryptNotSupported;
    if (secret == nullptr && secretSize != 0) return kBCryptInvalidParameter;
    // Holds the half-built handle so that each early return below frees it along with any context
    // already attached. Ownership passes to the caller only at the very end.
    std::unique_ptr<Hash> owned(NewHandle<Hash>());
    if (!owned) return kBCryptNoMemory;
    owned->digestLength = static_cast<std::uint32_t>(EVP_MD_get_size(digest));
    if (secret != nullptr && secretSize != 0) {
        std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (!mac) return kBCryptNotSupported;
        // The context takes its own reference to the algorithm, so mac may be freed when this
        // block ends.
        owned->mac = EVP_MAC_CTX_new(mac.get());
        if (owned->mac == nullptr) return kBCryptNoMemory;
        // The parameter constructor wants a non-const string, hence the local copy. Eight bytes
        // hold a six-character name and its terminator, and the size of 0 passed below makes
        // OpenSSL measure the string.
        char name[8] = {};
        std::strncpy(name, DigestName(kind), sizeof(name) - 1);
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0),
                                     OSSL_PARAM_construct_end()};
        if (EVP_MAC_init(owned->mac, secret, secretSize, params) != 1) return kBCryptUnsuccessful;
    } else {
        owned->digest = EVP_MD_CTX_new();
        if (owned->digest == nullptr) return kBCryptNoMemory;
        if (EVP_DigestInit_ex(owned->digest, digest, nullptr) != 1) return kBCryptNotSupported;
    }
    *hash = owned.release();
    return kBCryptSuccess;
}

// The output size must equal the digest length exactly; a larger buffer is refused too. Finishing
// ends the computation and nothing here starts the context again, so a new message needs a new
// handle from CreateHash.
BCryptStatus BCryptAPI::FinishHash(BCRYPT_HASH_HANDLE hash, std::uint8_t* output, std::uint32_t outputSize,
                                   std::uint32_t) {
    if (hash == nullptr) return kBCryptInvalidHandle;
    auto* state = static_cast<Hash*>(hash);
    if (output == nullptr || outputSize != state->digestLength) return kBCryptInvalidParameter;
    if (state->mac != nullptr) {
        std::size_t written = 0;
        return EVP_MAC_final(state->mac, output, &written, outputSize) == 1 ? kBCryptSuccess : kBCryptInvalidHandle;
    }
    unsigned int written = 0;
    return EVP_DigestFinal_ex(state->digest, output, &written) == 1 ? kBCryptSuccess : kBCryptInvalidHandle;
}

BCryptStatus BCryptAPI::HashData(BCRYPT_HASH_HANDLE hash, const std::uint8_t* input, std::uint32_t inputSize,
                                 std::uint32_t) {
    if (hash == nullptr) return kBCryptInvalidHandle;
    if (input == nullptr && inputSize != 0) return kBCryptInvalidParameter;
    // Adding nothing leaves the state as it is, and a null input is accepted for it.
    if (inputSize == 0) return kBCryptSuccess;
    auto* state = static_cast<Hash*>(hash);
    const int ok = state->mac != nullptr ? EVP_MAC_update(state->mac, input, inputSize)
                                         : EVP_DigestUpdate(state->digest, input, inputSize);
    return ok == 1 ? kBCryptSuccess : kBCryptInvalidHandle;
}

// Signs an already computed hash and returns r || s, each padded to the field width: 64 bytes for
// P-256, 96 for P-384. With a null output it only reports that size. OpenSSL produces a DER
// signature, which is taken apart and rewritten in the fixed form.
BCryptStatus BCryptAPI::SignHash(BCRYPT_KEY_HANDLE key, const void*, const std::uint8_t* input,
                                 std::uint32_t inputSize, std::uint8_t* output, std::uint32_t outputSize,
                                 std::uint32_t* result, std::uint32_t) {
    if (key == nullptr) return kBCryptInvalidHandle;
    auto* owned = static_cast<Key*>(key);
    if (result == nullptr || input == nullptr || inputSize == 0) return kBCryptInvalidParameter;
    const std::uint32_t field = FieldSize(owned->curve);
    *result = 2 * field;
    if (output == nullptr) return kBCryptSuccess;
    if (outputSize < 2 * field) return kBCryptBufferTooSmall;
    // Also stops a key that was generated but not finalized, whose flag is still false. The size
    // query above works without a private key.
    if (!owned->hasPrivate) return kBCryptInvalidParameter;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> context(EVP_PKEY_CTX_new_from_pkey(nullptr, owned->pkey, nullptr));
    std::size_t derSize = 0;
    // The first signing call has no buffer and only yields an upper bound for the DER length.
    if (!context || EVP_PKEY_sign_init(context.get()) <= 0 ||
        EVP_PKEY_sign(context.get(), nullptr, &derSize, input, inputSize) <= 0)
        return kBCryptUnsuccessful;
    std::vector<unsigned char> der(derSize);
    // Sets derSize to the real length, which may be less than the bound because DER drops leading
    // zero bytes of r and s. The decoder below needs this updated value.
    if (EVP_PKEY_sign(context.get(), der.data(), &derSize, input, inputSize) <= 0) return kBCryptUnsuccessful;
    // The decoder moves the pointer it is given past what it read, so it gets a separate one.
    const unsigned char* cursor = der.data();
    std::unique_ptr<ECDSA_SIG, SigDeleter> sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derSize)));
    // Padding matters: an r that happens to fit in 31 bytes must still fill 32, or s would no
    // longer start at output + field.
    if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), output, static_cast<int>(field)) != static_cast<int>(field) ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), output + field, static_cast<int>(field)) != static_cast<int>(field))
        return kBCryptUnsuccessful;
    return kBCryptSuccess;
}

// The reverse of SignHash: splits r || s in the middle, wraps both in DER and lets OpenSSL check
// it against the hash. A wrong signature gives kBCryptInvalidSignature, kept apart from bad
// arguments and lack of memory.
BCryptStatus BCryptAPI::VerifySignature(BCRYPT_KEY_HANDLE key, const void*, const std::uint8_t* hash,
                                        std::uint32_t hashSize, const std::uint8_t* signature,
                                        std::uint32_t signatureSize, std::uint32_t) {
    if (key == nullptr) return kBCryptInvalidHandle;
    auto* owned = static_cast<Key*>(key);
    const std::uint32_t field = FieldSize(owned->curve);
    if (hash == nullptr || signature == nullptr || signatureSize != 2 * field || hashSize == 0)
        return kBCryptInvalidParameter;
    std::unique_ptr<BIGNUM, BnDeleter> r(BN_bin2bn(signature, static_cast<int>(field), nullptr));
    std::unique_ptr<BIGNUM, BnDeleter> s(BN_bin2bn(signature + field, static_cast<int>(field), nullptr));
    std::unique_ptr<ECDSA_SIG, SigDeleter> sig(ECDSA_SIG_new());
    if (!r || !s || !sig) return kBCryptNoMemory;
    // On success sig owns both numbers, which is why they are released just after. Releasing them
    // earlier would leak them if this call failed; not releasing them would free them twice.
    if (ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return kBCryptNoMemory;
    (void)r.release();
    (void)s.release();
    // A null pointer makes the encoder allocate the buffer itself; derOwner then frees it.
    unsigned char* der = nullptr;
    const int derSize = i2d_ECDSA_SIG(sig.get(), &der);
    if (derSize <= 0) return kBCryptNoMemory;
    std::unique_ptr<unsigned char, OpenSslBytesDeleter> derOwner(der);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> context(EVP_PKEY_CTX_new_from_pkey(nullptr, owned->pkey, nullptr));
    if (!context || EVP_PKEY_verify_init(context.get()) <= 0) return kBCryptInvalidHandle;
    // r or s of 0 or >= n are refused by the verification itself; a high s is valid.
    if (EVP_PKEY_verify(context.get(), der, static_cast<std::size_t>(derSize), hash, hashSize) != 1)
        return kBCryptInvalidSignature;
    return kBCryptSuccess;
}

// Makes only an empty key that remembers its curve; the key material appears in FinalizeKeyPair.
// Until then ExportKey and SignHash with an output buffer refuse it.
BCryptStatus BCryptAPI::GenerateKeyPair(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE* key, std::uint32_t length,
                                        std::uint32_t) {
    if (key == nullptr) return kBCryptInvalidParameter;
    *key = nullptr;
    if (algorithm == nullptr) return kBCryptInvalidHandle;
    const AlgorithmKind curve = static_cast<Algorithm*>(algorithm)->kind;
    if (!IsCurve(curve)) return kBCryptNotSupported;
    // The length is in bits and must fit the curve: 8 * 32 = 256 or 8 * 48 = 384.
    if (length != 8 * FieldSize(curve)) return kBCryptInvalidParameter;
    auto* owned = NewHandle<Key>(curve);
    if (owned == nullptr) return kBCryptNoMemory;
    *key = owned;
    return kBCryptSuccess;
}

// Runs once for each generated key. An imported key already has its material and is refused here,
// so it can't be overwritten.
BCryptStatus BCryptAPI::FinalizeKeyPair(BCRYPT_KEY_HANDLE key, std::uint32_t) {
    if (key == nullptr) return kBCryptInvalidHandle;
    auto* owned = static_cast<Key*>(key);
    if (owned->pkey != nullptr) return kBCryptInvalidHandle;  // already final
    // The variadic key generator reads the curve name as a non-const string, so it gets a local
    // copy.
    char group[16] = {};
    std::strncpy(group, GroupName(owned->curve), sizeof(group) - 1);
    owned->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group);
    if (owned->pkey == nullptr) return kBCryptUnsuccessful;
    owned->hasPrivate = true;
    return kBCryptSuccess;
}

// Writes the same layout that ImportKeyPair reads, so an exported blob can be imported again under
// the same curve. A null output only reports the size, but the blob type and the presence of a
// private half are checked before that.
BCryptStatus BCryptAPI::ExportKey(BCRYPT_KEY_HANDLE key, BCRYPT_KEY_HANDLE, const wchar_t* blobType,
                                  std::uint8_t* output, std::uint32_t outputSize, std::uint32_t* result,
                                  std::uint32_t) {
    if (key == nullptr) return kBCryptInvalidHandle;
    auto* owned = static_cast<Key*>(key);
    if (owned->pkey == nullptr) return kBCryptInvalidHandle;
    if (blobType == nullptr || result == nullptr) return kBCryptInvalidParameter;
    const std::wstring_view type(blobType);
    const bool isPrivate = type == kBCryptEccPrivateBlob;
    if (!isPrivate && type != kBCryptEccPublicBlob) return kBCryptInvalidParameter;
    if (isPrivate && !owned->hasPrivate) return kBCryptInvalidParameter;
    const std::uint32_t field = FieldSize(owned->curve);
    const std::uint32_t size = 8 + (isPrivate ? 3 : 2) * field;
    *result = size;
    if (output == nullptr) return kBCryptSuccess;
    if (outputSize < size) return kBCryptBufferTooSmall;
    // Sized for the larger curve: P-384 fills all 97 bytes, P-256 the first 65.
    unsigned char encoded[1 + 2 * 48] = {};
    std::size_t encodedLength = 0;
    // The blob needs both coordinates, so only the uncompressed form is accepted; its leading 0x04
    // is skipped in the copy below.
    if (EVP_PKEY_get_octet_string_param(owned->pkey, OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof(encoded),
                                        &encodedLength) != 1 ||
        encodedLength != 1 + 2 * field || encoded[0] != 0x04)
        return kBCryptUnsuccessful;
    const std::uint32_t magic = isPrivate ? PrivateMagic(owned->curve) : PublicMagic(owned->curve);
    std::memcpy(output, &magic, 4);
    std::memcpy(output + 4, &field, 4);
    std::memcpy(output + 8, encoded + 1, 2 * field);
    if (isPrivate) {
        // Starts as null so that OpenSSL allocates the number. The owner below wipes this copy of
        // the private scalar on every way out.
        BIGNUM* d = nullptr;
        if (EVP_PKEY_get_bn_param(owned->pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return kBCryptUnsuccessful;
        std::unique_ptr<BIGNUM, BnDeleter> owner(d);
        // For P-256 the scalar fills bytes 72 to 103, padded on the left with zeros to keep the
        // blob's size fixed.
        if (BN_bn2binpad(d, output + 8 + 2 * field, static_cast<int>(field)) != static_cast<int>(field))
            return kBCryptUnsuccessful;
    }
    return kBCryptSuccess;
}

// The temporary owner runs the destructor, which frees whichever context the handle holds. This
// works at any stage, finished or not.
BCryptStatus BCryptAPI::DestroyHash(BCRYPT_HASH_HANDLE hash) {
    if (hash == nullptr) return kBCryptInvalidHandle;
    std::unique_ptr<Hash> owned(static_cast<Hash*>(hash));
    return kBCryptSuccess;
}

// Frees the OpenSSL key as well; a key that was never finalized has none, which is fine.
BCryptStatus BCryptAPI::DestroyKey(BCRYPT_KEY_HANDLE key) {
    if (key == nullptr) return kBCryptInvalidHandle;
    std::unique_ptr<Key> owned(static_cast<Key*>(key));
    return kBCryptSuccess;
}

// Keys and hashes copy what they need from the algorithm when they are made, so it may be closed
// while they are still in use.
BCryptStatus BCryptAPI::CloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, std::uint32_t) {
    if (algorithm == nullptr) return kBCryptInvalidHandle;
    std::unique_ptr<Algorithm> owned(static_cast<Algorithm*>(algorithm));
    return kBCryptSuccess;
}

}  // namespace platform
