#pragma once
// The Authenticode signatures of a file, read without any trust decision: one record per signature with the trust
// provider's verdict as status bits, the signer's chain and the timestamp.

#include "core_tech/outcome.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace core_tech::v1::crypto {

using signature_type = std::uint32_t;
using signature_status = std::uint64_t;
using file_time = std::uint64_t;  // 100-ns units since 1601 UTC

namespace signature_types {
inline constexpr signature_type embedded = 0x2;
inline constexpr signature_type catalog = 0x4;
inline constexpr signature_type timestamp = 0x8;
inline constexpr signature_type tolerate_errors = 0x10;
}  // namespace signature_types

namespace signature_statuses {
inline constexpr signature_status verified = 0x2;
inline constexpr signature_status revoked = 0x4;
inline constexpr signature_status timestamp_invalid = 0x8;
inline constexpr signature_status chain_invalid = 0x10;
inline constexpr signature_status explicitly_distrusted = 0x20;
inline constexpr signature_status untrusted_ca = 0x40;
inline constexpr signature_status untrusted_root = 0x80;
inline constexpr signature_status untrusted_test_root = 0x100;
inline constexpr signature_status expired = 0x200;
inline constexpr signature_status subject_not_trusted = 0x400;
inline constexpr signature_status blocked_by_settings = 0x800;
inline constexpr signature_status bad_digest = 0x1000;
inline constexpr signature_status revocation_unknown = 0x2000;
inline constexpr signature_status invalid_policy = 0x4000;
inline constexpr signature_status wrong_usage = 0x8000;
inline constexpr signature_status extended_validation = 0x10000;
}  // namespace signature_statuses

struct certificate_info {
    std::wstring subject_name;
    std::wstring issuer_name;
    std::wstring subject_dn;
    std::wstring serial_number;               // lower-case hex, most significant byte first
    std::vector<std::uint8_t> signature_hash; // digest of the signed part under the certificate's own algorithm
    file_time not_before = 0;
    file_time not_after = 0;
    std::vector<std::uint8_t> thumbprint;     // SHA-1 of the certificate
    std::array<std::uint8_t, 20> public_key_sha1{};
    std::unique_ptr<certificate_info> issuer;
    std::vector<std::string> enhanced_key_usages;  // empty: valid for all uses
};

struct signature_info {
    signature_status status = 0;
    signature_type type = 0;
    std::unique_ptr<certificate_info> signer;
    std::unique_ptr<signature_info> timestamp;
    std::optional<file_time> timestamp_time;

    ~signature_info() {
        // The timestamp record goes first, then the chain.
        timestamp.reset();
        signer.reset();
    }
};

using signature_list = std::vector<std::unique_ptr<signature_info>>;

// The signatures of an open file (not closed; its position is not used).
outcome<signature_list> get_file_signatures(int file, signature_type type) noexcept;
// The same for a file's bytes already in memory (read in place, never copied whole).
outcome<signature_list> get_memory_signatures(std::span<const std::uint8_t> bytes, signature_type type) noexcept;
// Opens the file and does the same.
outcome<signature_list> get_file_signatures_by_path(signature_type type, std::wstring_view path) noexcept;

// A trust-provider or chain-policy result as status bits, or the result as a win32-category error.
outcome<signature_status> map_trust_result(std::int32_t code, signature_type type) noexcept;

}  // namespace core_tech::v1::crypto
