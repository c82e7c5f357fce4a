/*
 * Turns a file's signatures into one set of trust flags. validate_file asks the result cache
 * first, then takes the caller's signatures or reads them through the reader, classifies them one
 * by one against the signer table and joins the bits with OR. The cache lookup also supplies the
 * identity under which a new result is stored. A read error is returned before anything is stored.
 */
#include "cv-av-sig-lib/trust/signature_evaluation.h"

#include "Integration/core_log.h"
#include "core_tech/error_report.h"
#include "platform/core/InterruptTime.h"

#include <exception>
#include <string>

namespace ctp::trust {
namespace crypto = core_tech::v1::crypto;

namespace {

// Maps the kind of a table entry to its flag. An unknown kind gives 0, so such an entry matches a
// certificate without adding a bit.
trust_flags kind_bit(std::int32_t kind) noexcept {
    switch (kind) {
        case 0: return flags::is_corvane;
        case 1: return flags::is_microsoft;
        case 2: return flags::is_whql;
        case 3: return flags::fourth_group;
        default: return 0;
    }
}

crypto::signature_type types_to_read(std::uint64_t request) noexcept {
    crypto::signature_type type = 0;
    if ((request & request_flags::embedded) != 0) type |= crypto::signature_types::embedded;
    if ((request & request_flags::catalog) != 0) type |= crypto::signature_types::catalog;
    // A request that names no type reads both: flags 0x80 (cache only) select embedded and
    // catalog, while 0x81 selects embedded alone.
    if (type == 0) type = crypto::signature_types::embedded | crypto::signature_types::catalog;
    return type;
}

// Logs the start and, on leaving, the duration and result of one validation; idle when level-6 lines do not pass.
class timing_scope {
public:
    timing_scope(std::wstring_view path, std::uint64_t content_version) noexcept
        : active_(log_level_enabled(6)), path_(path), version_(content_version) {
        if (!active_) return;
        platform::QueryUnbiasedInterruptTime(&start_);
        CORE_LOG(6, L"[%hs] (+ %d) %hs", "trust", std::uncaught_exceptions(), "validate_file");
    }
    ~timing_scope() {
        if (!active_) return;
        std::uint64_t now = 0;
        platform::QueryUnbiasedInterruptTime(&now);
        // The clock counts in units of 100 ns, so a difference of 250,000 is logged as 25 ms.
        const auto elapsed_ms = static_cast<long long>((now - start_) / 10'000);
        const std::string names = flags_to_string(result_);
        CORE_LOG(6,
                 L"[%hs] (- %d) %hs [perf] %lldms target: '%.*ls', content version: %llu, final_result: %#llx %hs",
                 "trust", std::uncaught_exceptions(), "validate_file", elapsed_ms, static_cast<int>(path_.size()),
                 path_.data(), static_cast<unsigned long long>(version_), static_cast<unsigned long long>(result_),
                 names.c_str());
    }
    timing_scope(const timing_scope&) = delete;
    timing_scope& operator=(const timing_scope&) = delete;

    void set_result(trust_flags result) noexcept { result_ = result; }

private:
    // Sampled once at construction, so the destructor never uses a start time that was not taken,
    // even if the log level changes in between.
    bool active_;
    // A view only: the path's characters must outlive the scope, since the destructor logs them.
    std::wstring_view path_;
    std::uint64_t version_;
    std::uint64_t start_ = 0;
    // Stays 0 on every exit that does not call set_result, so a failed read is logged with result
    // 0.
    trust_flags result_ = 0;
};

}  // namespace

signature_reader system_signature_reader() {
    return [](int handle, crypto::signature_type type, std::wstring_view path) {
        if (handle >= 0) return crypto::get_file_signatures(handle, type);
        return crypto::get_file_signatures_by_path(type, path);
    };
}

// Walks from the signer along the issuer links and collects a kind bit for each certificate found
// in the table. An embedded, verified signature whose signer matches kind 0 and whose issuer
// matches kind 1 gives 0x1 | 0x4 | 0x8 | 0x10 = 0x1d. Without a signer the walk is skipped and
// just the type and status bits remain.
trust_flags classify_signature(const crypto::signature_info& signature, const content& table) noexcept {
    trust_flags bits = 0;
    // Only the chain built from the signer up counts, never certificates that merely travel with the signature.
    for (const crypto::certificate_info* certificate = signature.signer.get(); certificate != nullptr;
         certificate = certificate->issuer.get()) {
        const auto& hash = certificate->signature_hash;
        // An empty hash would equal an empty digest in the table, so it must not reach the
        // comparison.
        if (hash.empty()) continue;
        for (const auto& entry : table.entries) {
            if (entry.digest == hash) {
                bits |= kind_bit(entry.kind);
                // Ends the table search for this certificate only; the walk goes on to its issuer.
                // If a digest is listed twice, the first entry's kind counts.
                break;
            }
        }
    }
    if ((signature.type & crypto::signature_types::embedded) != 0) bits |= flags::embedded_signed;
    if ((signature.type & crypto::signature_types::catalog) != 0) bits |= flags::catalog_signed;
    if ((signature.status & crypto::signature_statuses::verified) != 0) bits |= flags::chained;
    return bits;
}

core_tech::v1::outcome<trust_flags> validate_file(const validate_request& request,
                                                  const std::shared_ptr<const content>& table, result_cache& cache,
                                                  const signature_reader& reader) {
    // Stands in for a null table: no certificate can match, so no kind bit is set, but the type
    // and chain bits still are. It is static so that the reference below stays valid.
    static const content empty_table;
    const content& used = table ? *table : empty_table;
    const auto path = request.path;
    const int path_length = static_cast<int>(path.size());
    timing_scope timing(path, used.version);

    const bool use_cache = (request.flags & request_flags::use_cache) != 0;
    const bool by_descriptor = request.descriptor >= 0;
    const int file = by_descriptor ? request.descriptor : request.handle;
    // A descriptor's result is only ever keyed by what that descriptor has open.
    std::optional<journal_info> identity = by_descriptor ? std::nullopt : request.identity;
    if (use_cache) {
        // An identity supplied by the caller saves querying the file; otherwise it is taken from
        // the open file or the path.
        const auto lookup = identity ? result_cache_find(cache, *identity) : result_cache_lookup(cache, file, path);
        // Kept on a miss as the key for the store at the end; empty if the identity could not be
        // had, which turns that store off.
        identity = lookup.identity;
        if (lookup.found) {
            const std::string names = flags_to_string(lookup.flags);
            CORE_LOG(6, L"[trust] (cached valued) '%.*ls' 0x%llx %hs", path_length, path.data(),
                     static_cast<unsigned long long>(lookup.flags), names.c_str());
            timing.set_result(lookup.flags);
            return lookup.flags;
        }
    }

    // Owns the signatures read here while the span below refers to them, so it has to live until
    // the loop is done.
    crypto::signature_list read;
    std::span<const std::unique_ptr<crypto::signature_info>> signatures = request.signatures;
    if (signatures.empty()) {
        auto result = reader(file, types_to_read(request.flags), path);
        if (!result) {
            return core_tech::v1::wrap_error(result, CORE_ERROR_LOCATION(L"trust"),
                                             L"failed to get signatures of '%.*ls'", path_length, path.data());
        }
        read = std::move(*result);
        signatures = read;
    }

    trust_flags combined = 0;
    unsigned number = 0;
    for (const auto& signature : signatures) {
        // Counted before the null check, so the number in the log is the position in the list.
        ++number;
        if (!signature) continue;
        const trust_flags f = classify_signature(*signature, used);
        if (log_level_enabled(6)) {
            const std::string names = flags_to_string(f);
            const wchar_t* subject = signature->signer ? signature->signer->subject_name.c_str() : L"";
            CORE_LOG(6, L"[trust] '%.*ls' cert %u/%zu: '%ls', type: %#x, flags: %#llx %hs", path_length, path.data(),
                     number, signatures.size(), subject, static_cast<unsigned>(signature->type),
                     static_cast<unsigned long long>(f), names.c_str());
        }
        // Bits add up across signatures: 0xd from one and 0x12 from another give 0x1f. The result
        // does not tell which signature brought which bit.
        combined |= f;
    }

    if (use_cache && identity) result_cache_store(cache, *identity, combined, path);
    timing.set_result(combined);
    return combined;
}

}  // namespace ctp::trust
