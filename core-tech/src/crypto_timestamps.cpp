/*
 * Finds the timestamps attached to a signer and turns each usable one into a record and a time for
 * a callback. walk_timestamp_attributes sorts the unauthenticated attributes by object identifier
 * into RSA countersignatures, checked against the outer message's certificates, and RFC 3161
 * tokens, which are signed messages of their own. A token goes on to get_signature_from_blob,
 * which walks the token signer's attributes in turn, so the two recurse as deep as timestamps are
 * nested. Certificate pointers passed around are borrowed from the parsed message and are valid
 * only while it lives.
 */
#include "crypto_timestamps.h"

#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "crypto_certificate_info.h"
#include "Integration/core_log.h"
#include "platform/trust/CertificateChain.h"
#include "platform/trust/TimestampToken.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstring>
#include <ctime>
#include <memory>

namespace core_tech::v1::crypto::detail {
namespace {

constexpr char kRfc3161Oid[] = "1.3.6.1.4.1.311.3.3.1";
constexpr char kCountersignatureOid[] = "1.2.840.113549.1.9.6";
// The one RSA failure that get_signature_from_blob turns into an error of its own; it lets the
// others pass as if there were no timestamp.
constexpr std::uint32_t kStatusInvalidSignature = 0xC000A000u;
constexpr std::uint32_t kTrustCounterSigner = 0x80096003u;
constexpr int kNotSupported = 129;  // errc::not_supported in the generic category
constexpr std::uint32_t kTrustNoSignerCertCode = 0x80096002u;
constexpr std::uint32_t platform_invalid_data = 13;  // ERROR_INVALID_DATA

struct Pkcs7Free { void operator()(PKCS7* p7) const { PKCS7_free(p7); } };
struct SignerInfoFree { void operator()(PKCS7_SIGNER_INFO* info) const { PKCS7_SIGNER_INFO_free(info); } };

// The final 1 asks for dotted numbers even where the library knows a name, which is what the
// comparison with the two constants needs.
std::string ObjectText(const ASN1_OBJECT* object) {
    char text[128] = {};
    OBJ_obj2txt(text, sizeof text, object, 1);
    return text;
}

std::vector<std::uint8_t> EncryptedDigest(const PKCS7_SIGNER_INFO* signer) {
    if (signer == nullptr || signer->enc_digest == nullptr) return {};
    return {signer->enc_digest->data, signer->enc_digest->data + signer->enc_digest->length};
}

// Both end points count as valid, matching the range test for lent times in get_signature.
bool Within(const certificate_info& certificate, file_time time) {
    return certificate.not_before <= time && time <= certificate.not_after;
}

}  // namespace

// The pointers gain no reference, so callers must not free them or keep them beyond the message.
std::vector<X509*> message_certificates(const PKCS7* message) noexcept {
    std::vector<X509*> certificates;
    // The signed-data check has to come before d.sign is read, because d is a union whose active
    // member depends on the type.
    if (message == nullptr || PKCS7_type_is_signed(message) == 0 || message->d.sign == nullptr) return certificates;
    const STACK_OF(X509)* bag = message->d.sign->cert;
    for (int i = 0; bag != nullptr && i < sk_X509_num(bag); ++i) certificates.push_back(sk_X509_value(bag, i));
    return certificates;
}

// Matches on issuer name and serial number together, as a serial is unique only within one issuer.
// Returns the first match, or null when the message does not carry the certificate.
X509* find_signer_certificate(const PKCS7* message, const PKCS7_SIGNER_INFO* signer) noexcept {
    if (signer == nullptr || signer->issuer_and_serial == nullptr) return nullptr;
    for (X509* certificate : message_certificates(message)) {
        if (X509_NAME_cmp(X509_get_issuer_name(certificate), signer->issuer_and_serial->issuer) == 0 &&
            ASN1_INTEGER_cmp(X509_get0_serialNumber(certificate), signer->issuer_and_serial->serial) == 0) {
            return certificate;
        }
    }
    return nullptr;
}

outcome<file_time> read_signing_time(const PKCS7_SIGNER_INFO* signer) noexcept {
    ASN1_TYPE* value = PKCS7_get_signed_attribute(signer, NID_pkcs9_signingTime);
    if (value == nullptr) return make_generic_error(kNotSupported);
    // The attribute is accepted in either of the two ASN.1 time forms; a value of another type
    // selects no time.
    const ASN1_TIME* time = value->type == V_ASN1_UTCTIME           ? value->value.utctime
                            : value->type == V_ASN1_GENERALIZEDTIME ? value->value.generalizedtime
                                                                    : nullptr;
    const auto converted = file_time_from_asn1(time);
    if (!converted) return make_win32_error(platform_invalid_data);
    return *converted;
}

// Checks run in the order form, signing time, certificate, chain, signature, and the callback is
// reached only when all have passed. The first failure decides the returned error.
outcome<void> process_timestamp_RSA(const std::vector<std::uint8_t>& encrypted_digest, const ASN1_TYPE* value,
                                    const std::vector<X509*>& store, signature_type type,
                                    const timestamp_callback& callback) noexcept {
    try {
        if (value == nullptr || value->type != V_ASN1_SEQUENCE) return make_win32_error(platform_invalid_data);
        // For a SEQUENCE the stored bytes include the tag and length, so they can be parsed
        // directly as a signer info.
        const unsigned char* cursor = value->value.sequence->data;
        std::unique_ptr<PKCS7_SIGNER_INFO, SignerInfoFree> countersigner(
            d2i_PKCS7_SIGNER_INFO(nullptr, &cursor, value->value.sequence->length));
        if (!countersigner) return make_win32_error(platform_invalid_data);
        const auto signingTime = read_signing_time(countersigner.get());
        if (!signingTime) return signingTime.error();

        X509* certificate = nullptr;
        // A bare signer info brings no certificates, so its own must be found in the outer
        // message's store. With duplicates, the last match is used.
        for (X509* candidate : store) {
            if (X509_NAME_cmp(X509_get_issuer_name(candidate), countersigner->issuer_and_serial->issuer) == 0 &&
                ASN1_INTEGER_cmp(X509_get0_serialNumber(candidate), countersigner->issuer_and_serial->serial) == 0) {
                certificate = candidate;
            }
        }
        if (certificate == nullptr) return make_win32_error(kTrustNoSignerCertCode);
        // The chain is judged at the time the countersigner states, not at the present time, so a
        // certificate that has expired since can still qualify.
        auto chain = build_signer_chain(certificate, store, type, *signingTime);
        if (!chain) return chain.error();
        if (!chain->status) return chain->status.error();
        const std::span<const std::uint8_t> encoded(value->value.sequence->data,
                                                    static_cast<std::size_t>(value->value.sequence->length));
        // Comes after the chain checks, so a countersignature that fails both reports the chain
        // error and not kStatusInvalidSignature, the code that get_signature_from_blob singles
        // out.
        if (!encrypted_digest.empty() &&
            !platform::authenticode::CountersignatureHolds(encoded, platform::certificates::EncodeCertificate(certificate), encrypted_digest)) {
            return make_win32_error(kStatusInvalidSignature);
        }
        auto record = std::make_unique<signature_info>();
        record->type = signature_types::timestamp;
        record->status = *chain->status;
        record->signer = std::move(chain->chain);
        callback(std::move(record), *signingTime);
        return {};
    } catch (...) {
        return make_error_from_current_exception();
    }
}

// The token is first verified against the outer signer's signature bytes, which also yields its
// generation time. That time is then used to judge the token's signer and is passed to the
// callback.
void process_timestamp_RFC3161(const ASN1_TYPE* value, const std::vector<std::uint8_t>& encrypted_digest,
                               signature_type type, const timestamp_callback& callback) noexcept {
    try {
        if (value == nullptr || value->type != V_ASN1_SEQUENCE) return;
        const std::vector<std::uint8_t> token(value->value.sequence->data,
                                              value->value.sequence->data + value->value.sequence->length);
        const auto stamp = platform::authenticode::VerifyTimestampToken(token, encrypted_digest);
        if (!stamp) return;
        auto record = get_signature_from_blob(type, token, nullptr, stamp->generationTime);
        if (!record) return;
        callback(std::move(*record), stamp->generationTime);
    } catch (...) {
        // A timestamp that cannot be read is no timestamp.
        CORE_LOG(4, L"[core.crypto] Skipped an RFC 3161 timestamp that could not be read: %ls",
                 describe_current_exception().c_str());
    }
}

// The signer must not be null. Timestamps are reported in attribute order, so a callback that
// stores its argument ends up with the last one.
void walk_timestamp_attributes(const PKCS7_SIGNER_INFO* signer, const std::vector<X509*>& store, signature_type type,
                               const timestamp_callback& callback, outcome<void>* rsa_failure) noexcept {
    const STACK_OF(X509_ATTRIBUTE)* attributes = signer->unauth_attr;
    const auto encrypted = EncryptedDigest(signer);
    for (int i = 0; attributes != nullptr && i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
        if (X509_ATTRIBUTE_get0_object(attribute) == nullptr || X509_ATTRIBUTE_count(attribute) == 0) continue;
        const std::string oid = ObjectText(X509_ATTRIBUTE_get0_object(attribute));
        // Only the first value of an attribute is looked at, which is why attributes with no
        // values are skipped above.
        const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
        if (oid == kRfc3161Oid) {
            process_timestamp_RFC3161(value, encrypted, type, callback);
        } else if (oid == kCountersignatureOid) {
            auto result = process_timestamp_RSA(encrypted, value, store, type, callback);
            // Holds the latest RSA failure; a later success does not clear it. RFC 3161 failures
            // never show up here.
            if (!result && rsa_failure != nullptr) *rsa_failure = std::move(result);
        }
    }
}

// Judges the first signer of the message. The time used is that of the signer's own timestamp if
// it has one, else the caller's, else the current time.
outcome<std::unique_ptr<signature_info>> get_signature_from_blob(signature_type type,
                                                                 const std::vector<std::uint8_t>& message,
                                                                 bool* expired, std::optional<file_time> time) noexcept {
    try {
        const unsigned char* cursor = message.data();
        std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(message.size())));
        if (!p7 || PKCS7_type_is_signed(p7.get()) == 0) return make_win32_error(platform_invalid_data);
        STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
        if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) == 0) {
            return make_win32_error(kTrustNoSignerCertCode);
        }
        const PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
        const std::vector<X509*> store = message_certificates(p7.get());
        X509* certificate = find_signer_certificate(p7.get(), signer);
        if (certificate == nullptr) return make_win32_error(kTrustNoSignerCertCode);

        const signature_type nested =
            signature_types::embedded | signature_types::timestamp | (type & signature_types::tolerate_errors);
        std::unique_ptr<signature_info> pending;
        // Overwrites the time parameter, so the walk must finish before the chain is built. Each
        // further timestamp replaces both the record and the time.
        const timestamp_callback keep = [&](std::unique_ptr<signature_info> record, file_time at) {
            pending = std::move(record);
            time = at;
        };
        outcome<void> rsaFailure;
        walk_timestamp_attributes(signer, store, nested, keep, &rsaFailure);
        if (!rsaFailure && rsaFailure.error() == make_win32_error(kStatusInvalidSignature)) {
            static constexpr error_location location("crypto", 2714, nullptr);
            return report_error(location, L"map STATUS_INVALID_SIGNATURE to TRUST_E_COUNTER_SIGNER", nullptr,
                                static_cast<int>(kTrustCounterSigner), win32_category());
        }

        bool expiredFlag = false;
        auto chain = build_signer_chain(certificate, store, type, time ? *time : file_time_from_unix(std::time(nullptr)));
        if (!chain) return chain.error();
        if (!chain->status) return chain->status.error();
        expiredFlag = chain->expired;
        // Written only once the chain and its status are good; on earlier returns the caller's
        // variable is left untouched.
        if (expired != nullptr) *expired = expiredFlag;

        auto record = std::make_unique<signature_info>();
        record->type = type;
        record->status = *chain->status |
                         (chain->extended_validation ? signature_statuses::extended_validation : signature_status{0});
        record->signer = std::move(chain->chain);
        // A timestamp outside the signer's validity is left out of the record, although its time
        // was already used to build the chain.
        if (pending && time && Within(*record->signer, *time)) {
            // A timestamp only vouches for an expired signer when it is itself verified without error bits.
            const signature_status errorBits =
                pending->status & ~(signature_statuses::verified | signature_statuses::extended_validation);
            // For an expired signer, a timestamp with verified and extended_validation leaves
            // errorBits at 0, so verified is added. With verified and revoked, errorBits is
            // nonzero: verified is not added, and the next step marks the record revoked instead.
            if (expiredFlag && (pending->status & signature_statuses::verified) != 0 && errorBits == 0) {
                record->status |= signature_statuses::verified;
            }
            if ((pending->status & signature_statuses::revoked) != 0) record->status |= signature_statuses::revoked;
            record->timestamp = std::move(pending);
            record->timestamp_time = *time;
        }
        return record;
    } catch (...) {
        return make_error_from_current_exception();
    }
}

}  // namespace core_tech::v1::crypto::detail
