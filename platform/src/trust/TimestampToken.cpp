/*
 * Finds the time stamps attached to a signature and checks them in two forms: RFC 3161 tokens,
 * which are signed-data blobs of their own, and countersignatures, which are bare signer infos
 * whose certificate lies in the bag of the signature they stamp. TimestampAttributes pulls both
 * out of the first signer's unauthenticated attributes, and their values go to
 * VerifyTimestampToken or VerifyCountersignature. Each check ties the stamp to the stamped bytes
 * and gives the time only when its signature holds. Blobs are decoded through SignedDataCache, so
 * repeated calls on the same bytes can share one structure.
 */
#include "platform/trust/TimestampToken.h"

#include "platform/trust/CertificateChain.h"
#include "platform/trust/SignedDataCache.h"
#include "DecodedCertificates.h"
#include "ImageBytes.h"
#include "ObjectIds.h"
#include "SignerSignature.h"
#include "platform/core/FileTime.h"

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

struct TstInfoFree { void operator()(TS_TST_INFO* info) const { TS_TST_INFO_free(info); } };
struct SignerInfoFree { void operator()(PKCS7_SIGNER_INFO* info) const { PKCS7_SIGNER_INFO_free(info); } };
struct CertificateFree { void operator()(X509* certificate) const { X509_free(certificate); } };

// A non-null result has d.sign set, which VerifyCountersignature relies on when it reaches for the
// certificates.
std::shared_ptr<PKCS7> DecodeSigned(std::span<const std::uint8_t> der) {
    auto p7 = authenticode::SignedDataCache::Decode(der);
    if (!p7 || PKCS7_type_is_signed(p7.get()) == 0 || p7->d.sign == nullptr) return nullptr;
    return p7;
}

// The signer returned belongs to p7 and must not be freed or used after it. Further signers are
// ignored.
PKCS7_SIGNER_INFO* FirstSigner(PKCS7* p7) {
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) == 0) return nullptr;
    return sk_PKCS7_SIGNER_INFO_value(signers, 0);
}

std::optional<std::uint64_t> FileTimeOf(const ASN1_TIME* time) {
    std::tm when{};
    // The null test matters: ASN1_TIME_to_tm takes a null time to mean the current time, which
    // would turn a missing time into now.
    if (time == nullptr || ASN1_TIME_to_tm(time, &when) != 1) return std::nullopt;
    // The fields are in UTC, so timegm is used and not mktime, which would apply the local time
    // zone.
    const std::time_t seconds = timegm(&when);
    // A time before 1970 is refused, as is timegm's -1 for an error.
    if (seconds < 0) return std::nullopt;
    return static_cast<std::uint64_t>(UnixTimeAsFileTime(seconds));
}

std::unique_ptr<PKCS7_SIGNER_INFO, SignerInfoFree> DecodeSignerInfo(std::span<const std::uint8_t> der) {
    const unsigned char* cursor = der.data();
    std::unique_ptr<PKCS7_SIGNER_INFO, SignerInfoFree> info(
        d2i_PKCS7_SIGNER_INFO(nullptr, &cursor, static_cast<long>(der.size())));
    // Callers read these three fields without testing them again.
    if (!info || info->issuer_and_serial == nullptr || info->digest_alg == nullptr || info->enc_digest == nullptr) {
        return nullptr;
    }
    return info;
}

}  // namespace

// The values are copied out, so they outlive the decoded blob. A blob that does not decode, or has
// no such attributes, gives an empty list.
std::vector<TimestampAttribute> TimestampAttributes(std::span<const std::uint8_t> signedData) {
    std::vector<TimestampAttribute> found;
    const auto p7 = DecodeSigned(signedData);
    PKCS7_SIGNER_INFO* signer = p7 ? FirstSigner(p7.get()) : nullptr;
    if (signer == nullptr || signer->unauth_attr == nullptr) return found;
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(signer->unauth_attr); ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(signer->unauth_attr, i);
        const ASN1_OBJECT* object = X509_ATTRIBUTE_get0_object(attribute);
        TimestampForm form;
        if (detail::IsOid(object, detail::kRfc3161TokenOid)) {
            form = TimestampForm::Rfc3161Token;
        } else if (detail::IsOid(object, detail::kCountersignatureOid)) {
            form = TimestampForm::RsaCountersignature;
        } else {
            continue;
        }
        if (X509_ATTRIBUTE_count(attribute) == 0) continue;
        // Only the first value of an attribute is read.
        const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
        if (value == nullptr || value->type != V_ASN1_SEQUENCE) continue;
        // For a sequence, ASN1_TYPE keeps the whole encoding, tag and length included, so these
        // bytes can go straight to a decoder.
        const ASN1_STRING* der = value->value.sequence;
        found.push_back({form, {der->data, der->data + der->length}});
    }
    return found;
}

std::vector<std::vector<std::uint8_t>> Rfc3161Tokens(std::span<const std::uint8_t> signedData) {
    std::vector<std::vector<std::uint8_t>> tokens;
    // The list is a temporary that lives until the loop ends, so its values can be moved out.
    for (auto& attribute : TimestampAttributes(signedData)) {
        if (attribute.form == TimestampForm::Rfc3161Token) tokens.push_back(std::move(attribute.value));
    }
    return tokens;
}

// These are the bytes VerifyCountersignature takes as stamped. An empty result stands for a blob
// that does not decode or has no signer.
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
    // NOVERIFY leaves out the chain check, so no store is passed. With no certificates or content
    // given either, the signer's certificate and the signed content must come from the token
    // itself.
    const bool signatureHolds =
        PKCS7_verify(p7.get(), nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) == 1;
    ERR_clear_error();
    if (!signatureHolds) return std::nullopt;

    // Read only after the signature held, so the imprint and the time below are signed data.
    std::unique_ptr<TS_TST_INFO, TstInfoFree> info(PKCS7_to_TS_TST_INFO(p7.get()));
    if (!info) return std::nullopt;
    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
    const X509_ALGOR* algorithm = TS_MSG_IMPRINT_get_algo(imprint);
    // The imprint names its own digest algorithm, which need not be the one the token's signer
    // used.
    const EVP_MD* md = algorithm != nullptr ? detail::DigestOfObject(algorithm->algorithm) : nullptr;
    const ASN1_OCTET_STRING* expected = TS_MSG_IMPRINT_get_msg(imprint);
    if (md == nullptr || expected == nullptr) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(stamped.data(), stamped.size(), digest, &length, md, nullptr) != 1) return std::nullopt;
    // Lengths are compared first so that std::equal does not read past expected: a 32-byte digest
    // against a 20-byte imprint is refused before a byte is compared.
    if (static_cast<int>(length) != expected->length || !std::equal(digest, digest + length, expected->data)) {
        return std::nullopt;
    }

    const auto generationTime = FileTimeOf(TS_TST_INFO_get_time(info.get()));
    if (!generationTime) return std::nullopt;
    VerifiedTimestamp verified;
    verified.generationTime = *generationTime;
    verified.signedData.assign(token.begin(), token.end());
    return verified;
}

bool CountersignatureHolds(std::span<const std::uint8_t> countersignerInfo, std::span<const std::uint8_t> certificate,
                           std::span<const std::uint8_t> stamped) {
    const auto countersigner = DecodeSignerInfo(countersignerInfo);
    // Decoded once per thread: the same time-stamping certificates stamp file after file.
    const std::unique_ptr<X509, CertificateFree> signer(certificates::DecodedCertificates::Decode(certificate));
    // The count is -1 for a null stack, so this covers absent and empty attributes alike.
    // VerifySignerInfo would accept a signature made directly over the digest; a countersignature
    // must have attributes here.
    if (!countersigner || !signer || sk_X509_ATTRIBUTE_num(countersigner->auth_attr) <= 0) return false;
    const EVP_MD* md = detail::DigestOfObject(countersigner->digest_alg->algorithm);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (md == nullptr || EVP_Digest(stamped.data(), stamped.size(), digest, &length, md, nullptr) != 1) return false;
    // VerifySignerInfo matches this digest with the message digest attribute and then checks the
    // signature over the attributes. BadDigest and BadSignature both come out as false.
    return detail::VerifySignerInfo(*countersigner, signer.get(), md, std::span(digest, length)) ==
           SignerCheck::Valid;
}

std::optional<VerifiedCountersignature> VerifyCountersignature(std::span<const std::uint8_t> countersignerInfo,
                                                               std::span<const std::uint8_t> signedData) {
    const auto countersigner = DecodeSignerInfo(countersignerInfo);
    auto p7 = DecodeSigned(signedData);
    PKCS7_SIGNER_INFO* signer = p7 ? FirstSigner(p7.get()) : nullptr;
    if (!countersigner || signer == nullptr || signer->enc_digest == nullptr) return std::nullopt;

    // The time comes from the authenticated attributes, which the signature covers. It is read
    // before the check but returned only if CountersignatureHolds agrees at the end.
    const ASN1_TYPE* time = PKCS7_get_signed_attribute(countersigner.get(), NID_pkcs9_signingTime);
    // A signing time may be in either of two ASN.1 types. Another type, or no attribute, becomes
    // null, which FileTimeOf refuses.
    const ASN1_TIME* signingTime = time == nullptr                          ? nullptr
                                   : time->type == V_ASN1_UTCTIME           ? time->value.utctime
                                   : time->type == V_ASN1_GENERALIZEDTIME   ? time->value.generalizedtime
                                                                            : nullptr;
    const auto at = FileTimeOf(signingTime);
    if (!at) return std::nullopt;

    // The countersigner names its certificate by issuer and serial number, and that certificate is
    // looked for among those of the stamped signature. The pointer belongs to p7.
    X509* certificate = X509_find_by_issuer_and_serial(p7->d.sign->cert, countersigner->issuer_and_serial->issuer,
                                                       countersigner->issuer_and_serial->serial);
    if (certificate == nullptr) return std::nullopt;
    VerifiedCountersignature verified;
    verified.signingTime = *at;
    // The encoding is both part of the result and the input to the check below, so the certificate
    // handed back is the one the signature was checked with.
    verified.certificate = certificates::EncodeCertificate(certificate);
    const ASN1_OCTET_STRING* value = signer->enc_digest;
    // The stamped bytes are the first signer's signature value, not the file's content. The span
    // points into p7, which lives to the end of the function.
    const std::span<const std::uint8_t> stamped(value->data, static_cast<std::size_t>(value->length));
    if (!CountersignatureHolds(countersignerInfo, verified.certificate, stamped)) {
        return std::nullopt;
    }
    return verified;
}

}  // namespace platform::authenticode
