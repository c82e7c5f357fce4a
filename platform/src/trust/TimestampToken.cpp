#include "platform/TimestampToken.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <memory>

namespace platform::authenticode {
namespace {

constexpr char kRfc3161TokenOid[] = "1.3.6.1.4.1.311.3.3.1";
constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600ULL;
constexpr std::uint64_t kFileTimeUnitsPerSecond = 10000000ULL;

struct Pkcs7Free { void operator()(PKCS7* p7) const { PKCS7_free(p7); } };
struct TstInfoFree { void operator()(TS_TST_INFO* info) const { TS_TST_INFO_free(info); } };
struct ObjectFree { void operator()(ASN1_OBJECT* object) const { ASN1_OBJECT_free(object); } };
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

Pkcs7Ptr DecodeSigned(std::span<const std::uint8_t> der) {
    const unsigned char* cursor = der.data();
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size())));
    if (!p7 || PKCS7_type_is_signed(p7.get()) == 0 || p7->d.sign == nullptr) return nullptr;
    return p7;
}

PKCS7_SIGNER_INFO* FirstSigner(PKCS7* p7) {
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) == 0) return nullptr;
    return sk_PKCS7_SIGNER_INFO_value(signers, 0);
}

}  // namespace

std::vector<std::vector<std::uint8_t>> Rfc3161Tokens(std::span<const std::uint8_t> signedData) {
    std::vector<std::vector<std::uint8_t>> tokens;
    const auto p7 = DecodeSigned(signedData);
    PKCS7_SIGNER_INFO* signer = p7 ? FirstSigner(p7.get()) : nullptr;
    if (signer == nullptr || signer->unauth_attr == nullptr) return tokens;
    std::unique_ptr<ASN1_OBJECT, ObjectFree> wanted(OBJ_txt2obj(kRfc3161TokenOid, 1));
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(signer->unauth_attr); ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(signer->unauth_attr, i);
        if (OBJ_cmp(X509_ATTRIBUTE_get0_object(attribute), wanted.get()) != 0) continue;
        if (X509_ATTRIBUTE_count(attribute) == 0) continue;
        const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
        if (value == nullptr || value->type != V_ASN1_SEQUENCE) continue;
        tokens.emplace_back(value->value.sequence->data, value->value.sequence->data + value->value.sequence->length);
    }
    return tokens;
}

std::vector<std::uint8_t> SignerEncryptedDigest(std::span<const std::uint8_t> signedData) {
    const auto p7 = DecodeSigned(signedData);
    PKCS7_SIGNER_INFO* signer = p7 ? FirstSigner(p7.get()) : nullptr;
    if (signer == nullptr || signer->enc_digest == nullptr) return {};
    const ASN1_OCTET_STRING* digest = signer->enc_digest;
    return std::vector<std::uint8_t>(digest->data, digest->data + digest->length);
}

std::optional<VerifiedTimestamp> VerifyTimestampToken(std::span<const std::uint8_t> token,
                                                      std::span<const std::uint8_t> stamped) {
    auto p7 = DecodeSigned(token);
    if (!p7) return std::nullopt;
    // The token's own signature over its TSTInfo; its chain is judged elsewhere.
    ERR_clear_error();
    const bool signatureHolds =
        PKCS7_verify(p7.get(), nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) == 1;
    ERR_clear_error();
    if (!signatureHolds) return std::nullopt;

    std::unique_ptr<TS_TST_INFO, TstInfoFree> info(PKCS7_to_TS_TST_INFO(p7.get()));
    if (!info) return std::nullopt;
    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
    const X509_ALGOR* algorithm = TS_MSG_IMPRINT_get_algo(imprint);
    const EVP_MD* md = algorithm != nullptr ? EVP_get_digestbyobj(algorithm->algorithm) : nullptr;
    const ASN1_OCTET_STRING* expected = TS_MSG_IMPRINT_get_msg(imprint);
    if (md == nullptr || expected == nullptr) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(stamped.data(), stamped.size(), digest, &length, md, nullptr) != 1) return std::nullopt;
    if (static_cast<int>(length) != expected->length || !std::equal(digest, digest + length, expected->data)) {
        return std::nullopt;
    }

    std::tm when{};
    const ASN1_GENERALIZEDTIME* time = TS_TST_INFO_get_time(info.get());
    if (time == nullptr || ASN1_TIME_to_tm(time, &when) != 1) return std::nullopt;
    const std::time_t seconds = timegm(&when);
    if (seconds < 0) return std::nullopt;
    VerifiedTimestamp verified;
    verified.generationTime = (static_cast<std::uint64_t>(seconds) + kSecondsFrom1601To1970) * kFileTimeUnitsPerSecond;
    verified.signedData.assign(token.begin(), token.end());
    return verified;
}

}  // namespace platform::authenticode
