#include "crypto_certificate_info.h"

#include "core_tech/certificate_names.h"
#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "platform/core/FileTime.h"
#include "platform/core/Win32Error.h"
#include "platform/text/TextEncoding.h"
#include "platform/trust/CertificateChain.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>

namespace core_tech::v1::crypto::detail {
namespace {

namespace certificates = platform::certificates;

constexpr char kExtendedValidationPolicy[] = "2.23.140.1.3";
using platform::kFileTimeTicksPerSecond;
using platform::kSecondsFrom1601To1970;

std::string ObjectText(const ASN1_OBJECT* object) {
    char text[128] = {};
    OBJ_obj2txt(text, sizeof text, object, 1);
    return text;
}

// Relative distinguished names in their encoded order, "key=value" joined by ", "; values with separators or
// quotes are quoted with doubled quotes.
std::wstring RdnText(const X509_NAME* name) {
    std::wstring text;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        const char* shortName = nid == NID_pkcs9_emailAddress ? "E"
                                : nid == NID_stateOrProvinceName ? "S"
                                : nid != NID_undef ? OBJ_nid2sn(nid)
                                                   : nullptr;
        std::wstring key = shortName != nullptr ? platform::Utf8ToWide(shortName)
                                                : platform::Utf8ToWide(ObjectText(X509_NAME_ENTRY_get_object(entry)));
        std::wstring value = name_entry_text(entry);
        if (value.find_first_of(L",+=\"\n<>#;") != std::wstring::npos || (!value.empty() && (value.front() == L' ' || value.back() == L' '))) {
            std::wstring quoted = L"\"";
            for (const wchar_t c : value) {
                quoted += c;
                if (c == L'"') quoted += L'"';
            }
            value = quoted + L"\"";
        }
        if (!text.empty()) text += L", ";
        text += key + L"=" + value;
    }
    return text;
}

std::wstring SerialText(const X509* certificate) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring text;
    for (int i = 0; i < serial->length; ++i) {
        text += kDigits[serial->data[i] >> 4];
        text += kDigits[serial->data[i] & 0xF];
    }
    return text;
}

// `der`: the certificate's encoding.
std::vector<std::uint8_t> SignatureHash(X509* certificate, const std::vector<std::uint8_t>& der) {
    int digestNid = NID_undef;
    int keyNid = NID_undef;
    if (OBJ_find_sigid_algs(X509_get_signature_nid(certificate), &digestNid, &keyNid) != 1) return {};
    const EVP_MD* md = EVP_get_digestbynid(digestNid);
    if (md == nullptr) return {};
    // The signed part as it was decoded: encoding it anew would mark the shared certificate changed, and every
    // later encoding of it would then be rebuilt field by field.
    const unsigned char* cursor = der.data();
    long length = 0;
    int tag = 0;
    int type = 0;
    if (der.empty() || (ASN1_get_object(&cursor, &length, &tag, &type, static_cast<long>(der.size())) & 0x80) != 0) {
        return {};
    }
    const unsigned char* tbs = cursor;
    const long rest = static_cast<long>(der.data() + der.size() - cursor);
    if ((ASN1_get_object(&cursor, &length, &tag, &type, rest) & 0x80) != 0) return {};
    const std::size_t tbsSize = static_cast<std::size_t>(cursor - tbs) + static_cast<std::size_t>(length);
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(tbs, tbsSize, digest.data(), &size, md, nullptr) != 1) return {};
    digest.resize(size);
    return digest;
}

bool HasExtendedValidationPolicy(X509* certificate) {
    int critical = 0;
    auto* policies =
        static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(certificate, NID_certificate_policies, &critical, nullptr));
    if (policies == nullptr) return false;
    bool found = false;
    for (int i = 0; i < sk_POLICYINFO_num(policies) && !found; ++i) {
        found = ObjectText(sk_POLICYINFO_value(policies, i)->policyid) == kExtendedValidationPolicy;
    }
    CERTIFICATEPOLICIES_free(policies);
    return found;
}

std::vector<std::string> EnhancedKeyUsages(X509* certificate) {
    std::vector<std::string> usages;
    int critical = 0;
    auto* extended =
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(certificate, NID_ext_key_usage, &critical, nullptr));
    if (extended == nullptr) return usages;
    for (int i = 0; i < sk_ASN1_OBJECT_num(extended); ++i) usages.push_back(ObjectText(sk_ASN1_OBJECT_value(extended, i)));
    EXTENDED_KEY_USAGE_free(extended);
    return usages;
}

struct CertFree { void operator()(X509* cert) const { X509_free(cert); } };

}  // namespace

file_time file_time_from_unix(std::time_t seconds) noexcept {
    return static_cast<file_time>(platform::UnixTimeAsFileTime(seconds));
}

std::optional<file_time> file_time_from_asn1(const ASN1_TIME* time) noexcept {
    std::tm when{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &when) != 1) return std::nullopt;
    const std::time_t seconds = timegm(&when);
    if (seconds < -static_cast<std::time_t>(kSecondsFrom1601To1970)) return std::nullopt;
    return static_cast<file_time>(platform::UnixTimeAsFileTime(seconds));
}

namespace {

// A record as read from one certificate, without its issuer.
struct read_record {
    std::unique_ptr<certificate_info> info;
    bool extended_validation = false;
};

outcome<read_record> read_certificate_info(X509* certificate, const std::vector<std::uint8_t>& der) {
    read_record read;
    read.info = std::make_unique<certificate_info>();
    certificate_info* info = read.info.get();
    info->serial_number = SerialText(certificate);
    info->subject_name = simple_display_name(X509_get_subject_name(certificate));
    info->issuer_name = simple_display_name(X509_get_issuer_name(certificate));
    info->subject_dn = RdnText(X509_get_subject_name(certificate));
    const auto notBefore = file_time_from_asn1(X509_get0_notBefore(certificate));
    const auto notAfter = file_time_from_asn1(X509_get0_notAfter(certificate));
    if (!notBefore || !notAfter) return make_win32_error(platform::ERROR_INVALID_DATA);
    info->not_before = *notBefore;
    info->not_after = *notAfter;
    info->signature_hash = SignatureHash(certificate, der);
    if (info->signature_hash.empty()) return make_win32_error(platform::ERROR_INVALID_DATA);
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(certificate);
    if (key == nullptr ||
        EVP_Digest(key->data, static_cast<std::size_t>(key->length), info->public_key_sha1.data(), nullptr,
                   EVP_sha1(), nullptr) != 1) {
        return make_win32_error(platform::ERROR_INVALID_DATA);
    }
    info->thumbprint.resize(20);
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha1(), info->thumbprint.data(), &size) != 1) {
        return make_win32_error(platform::ERROR_INVALID_DATA);
    }
    info->enhanced_key_usages = EnhancedKeyUsages(certificate);
    read.extended_validation = HasExtendedValidationPolicy(certificate);
    return read;
}

std::unique_ptr<certificate_info> copy_without_issuer(const certificate_info& from) {
    auto to = std::make_unique<certificate_info>();
    to->subject_name = from.subject_name;
    to->issuer_name = from.issuer_name;
    to->subject_dn = from.subject_dn;
    to->serial_number = from.serial_number;
    to->signature_hash = from.signature_hash;
    to->not_before = from.not_before;
    to->not_after = from.not_after;
    to->thumbprint = from.thumbprint;
    to->public_key_sha1 = from.public_key_sha1;
    to->enhanced_key_usages = from.enhanced_key_usages;
    return to;
}

// The records of the certificates read last on this thread, by their exact encoding: the signer and issuers of
// one file are those of the next, and reading a record parses its names and extensions again.
struct kept_record {
    std::vector<std::uint8_t> der;
    read_record read;
};
constexpr std::size_t kKeptRecords = 16;

const read_record* find_kept(std::deque<kept_record>& kept, const std::vector<std::uint8_t>& der) {
    for (const auto& entry : kept) {
        if (entry.der == der) return &entry.read;
    }
    return nullptr;
}

}  // namespace

outcome<std::unique_ptr<certificate_info>> make_certificate_info(X509* certificate, bool* extended_validation) noexcept {
    try {
        thread_local std::deque<kept_record> kept;
        const std::vector<std::uint8_t> der = certificates::EncodeCertificate(certificate);
        if (der.empty()) return make_win32_error(platform::ERROR_INVALID_DATA);
        const read_record* found = find_kept(kept, der);
        if (found == nullptr) {
            auto read = read_certificate_info(certificate, der);
            if (!read) return read.error();
            if (kept.size() == kKeptRecords) kept.pop_front();
            kept.push_back({der, std::move(*read)});
            found = &kept.back().read;
        }
        if (extended_validation != nullptr) *extended_validation = found->extended_validation;
        return copy_without_issuer(*found->info);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<signer_chain> build_signer_chain(X509* signer, const std::vector<X509*>& bag, signature_type flags,
                                         std::optional<file_time> chain_time) noexcept {
    try {
        signer_chain result;
        auto record = make_certificate_info(signer, &result.extended_validation);
        if (!record) return record.error();

        const auto der = platform::certificates::EncodeCertificate;
        const std::vector<std::uint8_t> signerDer = der(signer);
        std::vector<std::vector<std::uint8_t>> bagDer;
        for (X509* certificate : bag) bagDer.push_back(der(certificate));
        const std::vector<std::span<const std::uint8_t>> additional(bagDer.begin(), bagDer.end());
        std::optional<std::time_t> at;
        if (chain_time) {
            at = static_cast<std::time_t>(*chain_time / static_cast<file_time>(kFileTimeTicksPerSecond)) -
                 static_cast<std::time_t>(kSecondsFrom1601To1970);
        }
        const auto usage = (flags & signature_types::timestamp) != 0 ? certificates::ChainUsage::TimeStamping
                                                                      : certificates::ChainUsage::CodeSigning;
        const auto chain = certificates::BuildChain(signerDer, additional, at, usage);
        if (!chain) return make_win32_error(platform::ERROR_INVALID_DATA);

        const std::int32_t policy = certificates::VerifyChainPolicy(*chain);
        result.expired = policy == certificates::kCertExpired;
        result.status = map_trust_result(policy, flags);
        if (result.status && (chain->errorStatus & certificates::kTrustIsRevoked) != 0) {
            result.status = *result.status | signature_statuses::revoked;
        }

        // The signer's record heads the chain; each further element becomes the issuer of the one before.
        result.chain = std::move(*record);
        certificate_info* tail = result.chain.get();
        for (std::size_t i = 1; i < chain->certificates.size(); ++i) {
            std::unique_ptr<X509, CertFree> element(certificates::DecodeCertificate(chain->certificates[i]));
            if (!element) return make_win32_error(platform::ERROR_INVALID_DATA);
            auto issuer = make_certificate_info(element.get(), nullptr);
            if (!issuer) return issuer.error();
            tail->issuer = std::move(*issuer);
            tail = tail->issuer.get();
        }
        return result;
    } catch (...) {
        return make_error_from_current_exception();
    }
}

}  // namespace core_tech::v1::crypto::detail
