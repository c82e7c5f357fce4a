#pragma once

#include "core_tech/crypto_signatures.h"
#include "core_tech/outcome.h"
#include "cv-av-sig-lib/trust/content.h"
#include "cv-av-sig-lib/trust/journal_info.h"
#include "cv-av-sig-lib/trust/result_cache.h"
#include "cv-av-sig-lib/trust/trust_flags.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace ctp::trust {

namespace request_flags {
inline constexpr std::uint64_t embedded = 0x1;
inline constexpr std::uint64_t catalog = 0x2;
inline constexpr std::uint64_t current_content_only = 0x40;
inline constexpr std::uint64_t use_cache = 0x80;
}  // namespace request_flags

struct validate_request {
    // Signatures the caller already read: when not empty they are classified and the file is not read.
    std::span<const std::unique_ptr<core_tech::v1::crypto::signature_info>> signatures;
    std::optional<journal_info> identity;  // the file's identity when the caller knows it
    std::wstring_view path;
    int handle = -1;  // an open file to read through; -1 opens the file by path
    std::uint64_t flags = 0;
    // An open file that the caller checks and then uses as it is (executes, maps): read from offset 0, never
    // reopened, so a file put at the path meanwhile is not what is judged; the path only names it in logs. Takes
    // the place of `handle`, and the result cache is keyed by this descriptor's own identity, never by `identity`.
    int descriptor = -1;
};

// Reads the signatures of a file: through `handle` when it is not -1, else by path.
using signature_reader = std::function<core_tech::v1::outcome<core_tech::v1::crypto::signature_list>(
    int handle, core_tech::v1::crypto::signature_type type, std::wstring_view path)>;

// The core library's reader.
signature_reader system_signature_reader();

// The flags of one signature: its type and chain bits, and the kind bit of every certificate of the chain from
// the signer up its issuer links that matches a table entry (first entry of equal digest length and bytes).
trust_flags classify_signature(const core_tech::v1::crypto::signature_info& signature,
                               const content& table) noexcept;

// The combined flags of a file's signatures; 0 for an unsigned file. With request_flags::use_cache the result is
// looked up in and stored to `cache`.
core_tech::v1::outcome<trust_flags> validate_file(const validate_request& request,
                                                  const std::shared_ptr<const content>& table, result_cache& cache,
                                                  const signature_reader& reader = system_signature_reader());

}  // namespace ctp::trust
