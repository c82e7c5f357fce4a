/*
 * Verifies the ECDSA signature at the end of an instruction script. ForceVerifySignature splits
 * the buffer into content and trailer, hashes the content, loads the verification key and decodes
 * the hex digits, then passes key, digest and signature to VerifyDigest. The key and the signature
 * arrive as plain fixed-size numbers, so the helpers first rebuild them in the forms OpenSSL
 * takes. Each step that fails ends in false, and OpenSSL objects are held by unique_ptr so that
 * early returns release them.
 */
#include "XmlUpdater/Signature/SignatureCheck.h"

#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/Signature/ScriptSigningKey.h"
#include "cv-av-sig-lib/CvCryptoLib/SignatureTrailer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

namespace XMLUpdater::v3::NSignatureCheck {
namespace {

constexpr const wchar_t* kSource = L"SignatureCheck";
constexpr const wchar_t* kFunction = L"XMLUpdater::v3::NSignatureCheck::ForceVerifySignature";

// This and the following deleters pair each OpenSSL type with its own release function, as plain
// delete must not be used on them.
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};
struct SigDeleter {
    void operator()(ECDSA_SIG* signature) const noexcept { ECDSA_SIG_free(signature); }
};
struct ParamBldDeleter {
    void operator()(OSSL_PARAM_BLD* builder) const noexcept { OSSL_PARAM_BLD_free(builder); }
};
// For buffers that OpenSSL allocates itself, such as the DER output in VerifyDigest.
struct OpenSslBytesDeleter {
    void operator()(unsigned char* bytes) const noexcept { OPENSSL_free(bytes); }
};
struct ParamDeleter {
    void operator()(OSSL_PARAM* params) const noexcept { OSSL_PARAM_free(params); }
};

// The key as the Windows key blob carries it: "ECS1", the coordinate length 32, then X and Y.
constexpr std::size_t kCoordinateLength = 32;
// 8 header bytes and two 32-byte coordinates make 72. The array references in the signatures below
// let the compiler reject a buffer of another size.
constexpr std::size_t kBlobLength = 8 + 2 * kCoordinateLength;

// Builds an OpenSSL P-256 public key from the blob, or returns null when the header does not fit,
// OpenSSL fails or the point is refused.
std::unique_ptr<EVP_PKEY, PkeyDeleter> ImportPublicKey(const std::uint8_t (&blob)[kBlobLength]) {
    static constexpr std::uint8_t kMagic[4] = {'E', 'C', 'S', '1'};
    // The length is a little-endian 32-bit number, so 32 is stored as the bytes 32, 0, 0, 0.
    if (std::memcmp(blob, kMagic, sizeof(kMagic)) != 0 || blob[4] != kCoordinateLength || blob[5] != 0 ||
        blob[6] != 0 || blob[7] != 0) {
        return nullptr;
    }
    // OpenSSL takes the point as one format byte followed by X and Y, 65 bytes in all.
    unsigned char point[1 + 2 * kCoordinateLength];
    point[0] = 0x04;  // uncompressed
    std::memcpy(point + 1, blob + 8, 2 * kCoordinateLength);

    std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point)) != 1) {
        return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(builder.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    std::unique_ptr<EVP_PKEY, PkeyDeleter> owned(key);
    // A point that is not on the curve is refused here rather than at the first verification. On this curve of
    // prime order every point on it other than infinity has the group's order: no multiplication is needed to
    // check that.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> check(EVP_PKEY_CTX_new_from_pkey(nullptr, owned.get(), nullptr));
    if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return nullptr;
    return owned;
}

bool VerifyDigest(EVP_PKEY* key, const unsigned char (&digest)[SHA256_DIGEST_LENGTH],
                  const std::uint8_t (&signature)[kSignatureLength]) {
    std::unique_ptr<ECDSA_SIG, SigDeleter> sig(ECDSA_SIG_new());
    if (!sig) return false;
    // The signature is two big-endian 32-byte numbers, r and then s; leading zero bytes do no
    // harm.
    BIGNUM* r = BN_bin2bn(signature, kCoordinateLength, nullptr);
    BIGNUM* s = BN_bin2bn(signature + kCoordinateLength, kCoordinateLength, nullptr);
    // Once ECDSA_SIG_set0 succeeds, the signature object owns r and s. Until then they must be
    // freed by hand, and BN_free accepts null, so one branch serves all three failures.
    if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer. The conversion is needed because
    // EVP_PKEY_verify expects an EC signature in DER form, not as raw r and s.
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLength <= 0) return false;
    std::unique_ptr<unsigned char, OpenSslBytesDeleter> ownedDer(der);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // EVP_PKEY_verify takes the finished digest and does not hash again. It returns 1 for a valid
    // signature, 0 or a negative number otherwise, so the result must be compared with 1 and not
    // merely tested for non-zero.
    return context && EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_verify(context.get(), der, static_cast<std::size_t>(derLength), digest, sizeof(digest)) == 1;
}

}  // namespace

bool HexStringToBinary(const char* text, std::uint8_t* output) noexcept {
    if (text == nullptr || output == nullptr) return false;
    CvCryptoLib::ReadSignatureDigits(text, kSignatureLength, output);
    return true;
}

bool ForceVerifySignature(const std::uint8_t* buffer, std::size_t length, std::size_t* signedLength) noexcept {
    const auto trailer = CvCryptoLib::SplitSignatureTrailer(buffer, length);
    if (!trailer) return false;
    const std::size_t contentLength = trailer->signedLength;
    // Set before the verification, so a caller may find a length here although the function
    // returns false; only the return value tells whether the content is verified.
    if (signedLength != nullptr) *signedLength = contentLength;

    unsigned char digest[SHA256_DIGEST_LENGTH] = {};
    // Only the bytes in front of the trailer are hashed; the signature cannot cover itself.
    if (EVP_Digest(buffer, contentLength, digest, nullptr, EVP_sha256(), nullptr) != 1) return false;

    const std::optional<PublicKeyPoint> point = LoadScriptVerificationKey();
    if (!point) return false;
    std::uint8_t blob[kBlobLength] = {'E', 'C', 'S', '1', static_cast<std::uint8_t>(kCoordinateLength), 0, 0, 0};
    // The point must be exactly 64 bytes, the room left behind the 8-byte header.
    std::memcpy(blob + 8, point->data(), point->size());
    const auto key = ImportPublicKey(blob);
    if (!key) return false;

    // The digits in the buffer are not zero-terminated, so they are copied into an array whose
    // extra last element stays zero.
    char text[kSignatureHexLength + 1] = {};
    std::memcpy(text, buffer + trailer->digitsOffset, kSignatureHexLength);
    std::uint8_t signature[kSignatureLength] = {};
    if (!HexStringToBinary(text, signature)) {
        XMLUPDATER_LOG(1, kSource, kFunction, L"Unable to convert hex string into binary");
    }
    if (VerifyDigest(key.get(), digest, signature)) return true;
    XMLUPDATER_LOG(1, kSource, kFunction, L"File Signature Verification failed");
    return false;
}

}  // namespace XMLUpdater::v3::NSignatureCheck
