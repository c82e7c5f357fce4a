/*
 * Turns the trust provider's verdicts on a file, a memory block or a matching catalog into a list
 * of signature records. The entry points that take input wrap it in a SignedFileReader for
 * signatures_of, which runs the embedded walk, then the catalog walk, and joins the results. Both
 * walks ask a signature_verifier for one index after another, map the result code to a status bit
 * and let get_signature decode signer, chain and timestamp. The decode and chain caches live in
 * signatures_of across both walks, and a reader failure overrides whatever a walk found.
 */
#include "core_tech/crypto_signatures.h"

#include "Integration/core_log.h"
#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/file_helpers.h"
#include "crypto_catalog.h"
#include "crypto_certificate_info.h"
#include "crypto_timestamps.h"
#include "platform/trust/ChainCache.h"
#include "platform/trust/CodeTrust.h"
#include "platform/trust/SignedDataCache.h"
#include "platform/trust/SignedFileReader.h"

#include <openssl/pkcs7.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace core_tech::v1::crypto {
namespace {

using namespace detail;
namespace trust = platform::trust;

// Ends a walk instead of failing it: map_trust_result gives it an empty status and
// collect_signatures returns what it has gathered so far.
constexpr std::uint32_t kTrustNoSignature = 0x800B0100u;
constexpr std::uint32_t kTrustNoSignerCert = 0x80096002u;
constexpr std::uint32_t kErrorBadExeFormat = 193;
constexpr std::uint32_t kErrorNotFound = 1168;
constexpr std::uint32_t kGenericRead = 0x80000000u;
// Tried in this order by collect_signatures_with_fallback. The next entry is used only when the
// one before gave an empty list without an error.
constexpr std::uint32_t kFallbackFlags[] = {0, 0x214, 0x80000000u};
// What a timestamp record never keeps of its signature's bits.
constexpr signature_status kNotForTimestamps =
    signature_statuses::revoked | signature_statuses::timestamp_invalid | signature_statuses::extended_validation;

struct Pkcs7Free { void operator()(PKCS7* p7) const { PKCS7_free(p7); } };
struct SignerInfoFree { void operator()(PKCS7_SIGNER_INFO* info) const { PKCS7_SIGNER_INFO_free(info); } };

// Ties one provider code to one status bit. With tolerated_only set, the bit is reported only when
// the caller passed tolerate_errors; otherwise the code stays an error.
struct TrustMapping {
    std::uint32_t code;
    signature_status bit;
    bool tolerated_only;
};

// Codes are unique here, so the order of rows does not matter, while several codes may share a
// bit. A code without a row is an error even under tolerate_errors.
constexpr TrustMapping kTrustMappings[] = {
    {0x800B010Cu, signature_statuses::revoked, true},            {0x80092010u, signature_statuses::revoked, true},
    {0x80096005u, signature_statuses::timestamp_invalid, true},  {0x800B010Au, signature_statuses::chain_invalid, false},
    {0x80096004u, signature_statuses::chain_invalid, true},      {0x800B0102u, signature_statuses::chain_invalid, true},
    {0x800B0111u, signature_statuses::explicitly_distrusted, true},
    {0x800B0112u, signature_statuses::untrusted_ca, true},       {0x800B0109u, signature_statuses::untrusted_root, false},
    {0x800B010Du, signature_statuses::untrusted_test_root, false},
    {0x800B0101u, signature_statuses::expired, false},           {0x800B0004u, signature_statuses::subject_not_trusted, true},
    {0x80092026u, signature_statuses::blocked_by_settings, true}, {0x80096010u, signature_statuses::bad_digest, true},
    {0x80092012u, signature_statuses::revocation_unknown, true}, {0x80092013u, signature_statuses::revocation_unknown, true},
    {0x800B010Eu, signature_statuses::revocation_unknown, true}, {0x80096019u, signature_statuses::invalid_policy, true},
    {0x800B0113u, signature_statuses::invalid_policy, true},     {0x800B0114u, signature_statuses::invalid_policy, true},
    {0x800B0105u, signature_statuses::wrong_usage, true},        {0x800B0106u, signature_statuses::wrong_usage, true},
    {0x800B0110u, signature_statuses::wrong_usage, true},
};

// The record of the signature that the trust provider verified.
outcome<std::unique_ptr<signature_info>> get_signature(const trust::VerifiedSignature& verified, signature_type type) {
    // Decoded once for the trust provider and this record (the caller holds the cache).
    const std::shared_ptr<PKCS7> p7 = platform::authenticode::SignedDataCache::Decode(verified.signedData);
    // The signer stack, the signer, its certificate and the store are all borrowed from p7, so p7
    // has to stay alive until the chains are built.
    STACK_OF(PKCS7_SIGNER_INFO)* signers = p7 ? PKCS7_get_signer_info(p7.get()) : nullptr;
    // collect_signatures reads this code as the end of the list, not as a failure of the whole
    // file.
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) == 0) return make_win32_error(kTrustNoSignerCert);
    const PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    X509* certificate = find_signer_certificate(p7.get(), signer);
    if (certificate == nullptr) return make_win32_error(kTrustNoSignerCert);
    const std::vector<X509*> store = message_certificates(p7.get());
    // Either zero or the tolerate_errors bit itself, so it can be tested against zero and also be
    // merged into the flags for build_signer_chain.
    const signature_type tolerate = type & signature_types::tolerate_errors;

    auto record = std::make_unique<signature_info>();
    record->type = type;
    auto chain = build_signer_chain(certificate, store, signature_types::embedded | tolerate, verified.verifyAsOf);
    // Two levels of failure: no chain at all is an error in every mode, while a chain whose status
    // failed is an error only without tolerate_errors. With it, the record keeps the chain and
    // gains no bits from that status.
    if (!chain) return chain.error();
    if (chain->extended_validation) record->status |= signature_statuses::extended_validation;
    if (chain->status) {
        record->status |= *chain->status;
    } else if (tolerate == 0) {
        return chain->status.error();
    }
    record->signer = std::move(chain->chain);

    // Timestamps only lend their time here; the timestamp record itself comes from the countersigner.
    certificate_info* signerRecord = record->signer.get();
    // Both ends of the signer's validity count as inside. When several timestamps qualify, the
    // last one walked sets the time; one outside the range leaves it as it was.
    const timestamp_callback lendTime = [&](std::unique_ptr<signature_info>, file_time at) {
        if (signerRecord->not_before <= at && at <= signerRecord->not_after) record->timestamp_time = at;
    };
    // The null last argument drops RSA countersignature failures, so a broken one lends no time
    // but does not fail the signature.
    walk_timestamp_attributes(signer, store, type | signature_types::timestamp, lendTime, nullptr);

    if (verified.counterSigner) {
        const auto& counter = *verified.counterSigner;
        // The timestamp's signer: a token's own signer with the token's certificates, or an RSA countersigner whose
        // certificate travels in this signature's bag.
        std::unique_ptr<PKCS7, Pkcs7Free> token;
        // Both owners are declared outside the branches because tokenCertificate and tokenStore
        // may point into the token, which must outlive the chain building below.
        std::unique_ptr<PKCS7_SIGNER_INFO, SignerInfoFree> countersigner;
        X509* tokenCertificate = nullptr;
        std::vector<X509*> tokenStore = store;
        // A full token takes precedence when both forms are filled in. Only this branch replaces
        // tokenStore; the other keeps the signature's own certificates.
        if (!counter.signedData.empty()) {
            // The d2i functions advance the pointer they are given, so they get a separate cursor.
            const unsigned char* tokenCursor = counter.signedData.data();
            token.reset(d2i_PKCS7(nullptr, &tokenCursor, static_cast<long>(counter.signedData.size())));
            STACK_OF(PKCS7_SIGNER_INFO)* tokenSigners = token ? PKCS7_get_signer_info(token.get()) : nullptr;
            if (tokenSigners != nullptr && sk_PKCS7_SIGNER_INFO_num(tokenSigners) > 0) {
                tokenCertificate = find_signer_certificate(token.get(), sk_PKCS7_SIGNER_INFO_value(tokenSigners, 0));
                tokenStore = message_certificates(token.get());
            }
        } else if (!counter.signerInfo.empty()) {
            const unsigned char* infoCursor = counter.signerInfo.data();
            countersigner.reset(d2i_PKCS7_SIGNER_INFO(nullptr, &infoCursor, static_cast<long>(counter.signerInfo.size())));
            if (countersigner) tokenCertificate = find_signer_certificate(p7.get(), countersigner.get());
        }
        // Without a certificate for the countersigner the signature is still returned, just with
        // no timestamp record.
        if (tokenCertificate != nullptr) {
            auto counterChain = build_signer_chain(tokenCertificate, tokenStore,
                                                   signature_types::timestamp | tolerate, counter.verifyAsOf);
            // From here the timestamp is held to the same rules as the signer: a missing chain, or
            // an untolerated bad status, fails the whole signature and not only its timestamp.
            if (!counterChain) return counterChain.error();
            auto counterRecord = std::make_unique<signature_info>();
            counterRecord->type = type | signature_types::timestamp;
            if (counterChain->extended_validation) counterRecord->status |= signature_statuses::extended_validation;
            if (counterChain->status) {
                counterRecord->status |= *counterChain->status;
            } else if (tolerate == 0) {
                return counterChain->status.error();
            }
            counterRecord->signer = std::move(counterChain->chain);
            // collect_signatures later overwrites the timestamp's status and masks out revoked, so
            // this copy on the signature is what preserves a revoked timestamp signer.
            if ((counterRecord->status & signature_statuses::revoked) != 0) record->status |= signature_statuses::revoked;
            record->timestamp = std::move(counterRecord);
        }
    }
    return record;
}

// The trust provider's answer on one signature of one file, by index and provider flags.
using signature_verifier = std::function<trust::TrustAnswer(std::uint32_t index, std::uint32_t provider_flags)>;

// The closure copies the span, not the bytes, so the buffer must outlive the verifier. The clock
// is read anew on each call.
signature_verifier verifier_of(std::span<const std::uint8_t> file) {
    return [file](std::uint32_t index, std::uint32_t provider_flags) {
        return trust::VerifyFileSignature(file, index, provider_flags, std::time(nullptr));
    };
}

// Captures the reader by reference; it must stay alive while the verifier is in use.
signature_verifier verifier_of(trust::SignedFileReader& file) {
    return [&file](std::uint32_t index, std::uint32_t provider_flags) {
        return trust::VerifyFileSignature(file, index, provider_flags, std::time(nullptr));
    };
}

// Walks the signatures from index 0 upward. An empty list means that nothing was found and lets
// the caller try other flags, while an error at a later index discards the records already
// gathered.
outcome<signature_list> collect_signatures(const signature_verifier& verify, std::wstring_view path,
                                           signature_type type, std::uint32_t provider_flags) {
    signature_list list;
    for (std::uint32_t index = 0;; ++index) {
        const auto answer = verify(index, provider_flags);
        CORE_LOG(6, L"[core.crypto] WinVerifyTrust result 0x%lx (gle: nt=0x%lx win32=0x%lx) (flags = 0x%lx) for '%.*ls'",
                 static_cast<unsigned long>(static_cast<std::uint32_t>(answer.result)), 0ul, 0ul,
                 static_cast<unsigned long>(provider_flags), static_cast<int>(path.size()), path.data());
        const auto mapped = map_trust_result(answer.result, type);
        // Tested on the raw code because its mapped value is a plain zero status, which would
        // otherwise pass as a normal answer.
        if (static_cast<std::uint32_t>(answer.result) == kTrustNoSignature) return list;
        if (!mapped) return mapped.error();
        if (!answer.signature) return list;
        auto record = get_signature(*answer.signature, type);
        if (!record) {
            const auto code = record.error();
            if (code == make_win32_error(kTrustNoSignature) || code == make_win32_error(kTrustNoSignerCert)) return list;
            return code;
        }
        (*record)->status |= *mapped;
        // The timestamp takes over the signature's final status, provider bit included, less the
        // bits in kNotForTimestamps. It therefore has to run after the mapped bit is merged in.
        if ((*record)->timestamp) (*record)->timestamp->status = (*record)->status & ~kNotForTimestamps;
        if (list.empty()) list.reserve(answer.secondarySignatures + 1);
        list.push_back(std::move(*record));
        // With secondarySignatures at 2, indexes 0 and 1 continue (1 > 2 and 2 > 2 are false) and
        // index 2 stops (3 > 2), giving three records.
        if (index + 1 > answer.secondarySignatures) return list;
    }
}

// An error stops the sequence at once, as does a list with entries. If all three attempts come
// back empty, the result is an empty list and not an error.
outcome<signature_list> collect_signatures_with_fallback(const signature_verifier& file, std::wstring_view path,
                                                         signature_type type) {
    outcome<signature_list> result = collect_signatures(file, path, type, kFallbackFlags[0]);
    if (!result || !result->empty()) return result;
    CORE_LOG(6, L"[core.crypto] failed to get signatures using default flags");
    result = collect_signatures(file, path, type, kFallbackFlags[1]);
    if (!result || !result->empty()) return result;
    CORE_LOG(6, L"[core.crypto] failed to get signatures using Tarnwick flags");
    result = collect_signatures(file, path, type, kFallbackFlags[2]);
    if (result && result->empty()) CORE_LOG(6, L"[core.crypto] failed to get signatures using Microsoft flags");
    return result;
}

// The signatures of the first catalog that lists the file, read by the same walk as embedded ones.
outcome<signature_list> catalog_signatures(trust::SignedFileReader& file, signature_type type) {
    // The catalog must stay in scope for the whole walk, since the verifier refers to its bytes
    // and the log to its path.
    auto catalog = find_catalog_file(file);
    if (!catalog) return catalog.error();
    return collect_signatures_with_fallback(verifier_of(catalog->bytes), catalog->path, type);
}

// A file that could not be read, or was cut short or changed while it was read, is an error whatever was found.
std::optional<std::error_code> read_failure(trust::SignedFileReader& file) {
    using Failure = trust::SignedFileReader::Failure;
    // Both tests are needed: reads can succeed on a file that was altered meanwhile. Such a case
    // has no reader error to pass on and is reported as kTrustFileChanged, like failures other
    // than Io.
    if (file.LastFailure() == Failure::None && file.Unchanged()) return std::nullopt;
    if (file.LastFailure() == Failure::Io) return make_generic_error(file.LastError());
    return make_win32_error(static_cast<std::uint32_t>(trust::kTrustFileChanged));
}

outcome<signature_list> signatures_of(trust::SignedFileReader& reader, std::wstring_view path, signature_type type) {
    // Timestamp is a flag set internally for nested records, so callers may not ask for it, nor
    // for nothing.
    if (type == 0 || (type & signature_types::timestamp) != 0) return make_generic_error(std::errc::invalid_argument);
    // Held to the end of the function so that decoding in get_signature falls within its lifetime
    // for both walks.
    const platform::authenticode::SignedDataCache decoded;
    const platform::certificates::ChainCache chains;
    if (!reader.IsOpen()) return make_generic_error(reader.LastError());
    // With the source bits removed, each walk adds back only its own, and a record's type tells
    // whether it came from the file or a catalog.
    const signature_type options = type & ~(signature_types::embedded | signature_types::catalog);
    outcome<signature_list> embedded = signature_list{};
    if ((type & signature_types::embedded) != 0) {
        embedded = collect_signatures_with_fallback(verifier_of(reader), path, options | signature_types::embedded);
        if (const auto failure = read_failure(reader)) return *failure;
    }
    if ((type & signature_types::catalog) == 0) return embedded;
    auto catalog = catalog_signatures(reader, options | signature_types::catalog);
    if (const auto failure = read_failure(reader)) return *failure;
    // No listing catalog is a normal outcome and counts as an empty list.
    if (!catalog && catalog.error() == make_win32_error(kErrorNotFound)) catalog = signature_list{};
    // Embedded records come first, catalog records after them. If the embedded walk failed but the
    // catalog side did not, its error is dropped and only the catalog records are returned.
    if (catalog) {
        signature_list list = embedded ? std::move(*embedded) : signature_list{};
        for (auto& record : *catalog) list.push_back(std::move(record));
        return list;
    }
    // This code also counts as having no catalog signatures; other catalog errors discard the
    // embedded records and are returned.
    if (catalog.error() == make_win32_error(kErrorBadExeFormat)) {
        return embedded ? std::move(*embedded) : signature_list{};
    }
    return catalog.error();
}

outcome<signature_list> signatures_of(int file, std::wstring_view path, signature_type type) {
    // Read from offset 0 of the descriptor: headers and signatures whole, the signed ranges in chunks.
    trust::SignedFileReader reader(file);
    return signatures_of(reader, path, type);
}

}  // namespace

// Gives one of three answers: verified for 0, an empty status for no signature, or a table bit.
// For example, 0x800B0101 yields expired in every mode, but 0x80096010 yields bad_digest only with
// tolerate_errors and is otherwise returned as an error.
outcome<signature_status> map_trust_result(std::int32_t code, signature_type type) noexcept {
    // Provider codes arrive signed: -2146762496 becomes 0x800B0100 and can then match the unsigned
    // constants.
    const auto value = static_cast<std::uint32_t>(code);
    if (value == 0) return signature_statuses::verified;
    if (value == kTrustNoSignature) return signature_status{0};
    const bool tolerate = (type & signature_types::tolerate_errors) != 0;
    for (const auto& mapping : kTrustMappings) {
        if (mapping.code == value && (!mapping.tolerated_only || tolerate)) return mapping.bit;
    }
    return make_win32_error(value);
}

// Exceptions become error values here, as in the two functions below, because one leaving a
// noexcept function would end the process.
outcome<signature_list> get_memory_signatures(std::span<const std::uint8_t> bytes, signature_type type) noexcept {
    try {
        trust::SignedFileReader reader(bytes);
        return signatures_of(reader, {}, type);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<signature_list> get_file_signatures(int file, signature_type type) noexcept {
    try {
        return signatures_of(file, {}, type);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<signature_list> get_file_signatures_by_path(signature_type type, std::wstring_view path) noexcept {
    try {
        // Repeats the check in signatures_of so that a bad type is refused before the file is
        // opened.
        if (type == 0 || (type & signature_types::timestamp) != 0) return make_generic_error(std::errc::invalid_argument);
        auto opened = open_file_win32(kGenericRead, path);
        if (!opened) return opened.error();
        return signatures_of(opened->Get(), path, type);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

}  // namespace core_tech::v1::crypto
