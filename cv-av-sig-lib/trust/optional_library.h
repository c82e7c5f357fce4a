#pragma once

#include "core_tech/module_helpers.h"
#include "core_tech/outcome.h"
#include "core_tech/process_helpers.h"
#include "cv-av-sig-lib/trust/content.h"
#include "cv-av-sig-lib/trust/result_cache.h"
#include "cv-av-sig-lib/trust/signature_evaluation.h"
#include "cv-av-sig-lib/trust/trust_flags.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>

// The installed product's own trust library: found in the product folder, checked for the maker's signature on
// the very descriptor that is then loaded, and asked first about every file.
namespace ctp::trust {

inline constexpr wchar_t trust_library_file_name[] = L"cv-av-trust.so";
inline constexpr wchar_t trust_host_program_name[] = L"cv-fw-host";
inline constexpr wchar_t trust_product_key[] = L"\\Registry\\Machine\\SOFTWARE\\Corvane\\qdx";
inline constexpr wchar_t trust_install_path_value[] = L"install_path";

inline constexpr std::uint32_t code_integrity_test_sign = 0x2;
inline constexpr std::uint32_t code_integrity_debug_mode = 0x80;

// The request, passed by address to "crv_trust_validate" (natural layout of a 64-bit process: the path is a full
// pointer, so the record is 48 bytes).
struct TrustValidateRequest {
    std::uint32_t version = 3;
    std::uint32_t reserved0 = 0;
    std::uint64_t flags = 0;
    const char16_t* path = nullptr;  // UTF-16, not necessarily terminated
    std::uint32_t path_length = 0;   // UTF-16 code units
    std::uint8_t reserved1[20] = {};
};
static_assert(offsetof(TrustValidateRequest, flags) == 8);
static_assert(offsetof(TrustValidateRequest, path) == 16);
static_assert(offsetof(TrustValidateRequest, path_length) == 24);
static_assert(sizeof(TrustValidateRequest) == 48);

// The answer, returned by value.
struct TrustValidateResult {
    std::int32_t error = 0;  // 0: the file was evaluated
    std::uint32_t padding = 0;
    std::uint64_t flags = 0;  // trust_flags
};
static_assert(sizeof(TrustValidateResult) == 16);

using trust_init_fn = std::int32_t (*)();
using trust_uninit_fn = void (*)();
using trust_validate_fn = TrustValidateResult (*)(const TrustValidateRequest*);

// A loaded, initialised trust library. Going away calls its uninit, then unloads it.
class trust_dll {
public:
    trust_dll(core_tech::v1::unique_module module, trust_init_fn init, trust_uninit_fn uninit,
              trust_validate_fn validate) noexcept;
    trust_dll(trust_dll&& other) noexcept;
    trust_dll& operator=(trust_dll&& other) noexcept;
    trust_dll(const trust_dll&) = delete;
    trust_dll& operator=(const trust_dll&) = delete;
    ~trust_dll();

    core_tech::v1::module_handle module() const noexcept { return module_.get(); }
    TrustValidateResult validate(const TrustValidateRequest& request) const { return validate_(&request); }

private:
    void uninitialise() noexcept;

    core_tech::v1::unique_module module_;  // declared first: unloaded after uninit ran
    trust_init_fn init_ = nullptr;
    trust_uninit_fn uninit_ = nullptr;
    trust_validate_fn validate_ = nullptr;
};

// The entry point, or null when the module does not export it.
void* get_export(core_tech::v1::module_handle module, const char* name) noexcept;

// What the loader needs to know about the process that hosts it.
struct trust_host {
    std::filesystem::path program;  // the host program's path
    bool protected_light = false;   // a protected host skips the self-check (never the case here)
    std::function<core_tech::v1::outcome<std::uint32_t>()> code_integrity_options =
        [] { return core_tech::v1::query_code_integrity_options(); };
    std::shared_ptr<const content> table;  // the signer table that recognises the maker
    signature_reader reader = system_signature_reader();
};

// The trust-library slot: loaded at most once, kept for the object's life. A missing library stays retryable only
// when the self-check was skipped; every other failure is final.
class optional_library {
public:
    explicit optional_library(trust_host host);

    // The loaded library, or the stored failure (code and category only).
    core_tech::v1::outcome<const trust_dll*> get_trust_dll();
    // One load attempt.
    core_tech::v1::outcome<trust_dll> load_trust_dll();
    core_tech::v1::outcome<std::filesystem::path> get_trust_dll_folder() const;
    bool is_test_mode() const noexcept;
    // True when the library evaluated the file and found it the maker's; an error only when no library is there.
    core_tech::v1::outcome<bool> validate_with_dll(std::wstring_view path);

private:
    trust_host host_;
    result_cache cache_;
    std::shared_mutex lock_;
    core_tech::v1::outcome<trust_dll> slot_;
};

}  // namespace ctp::trust
