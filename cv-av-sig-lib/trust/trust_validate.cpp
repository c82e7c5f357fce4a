/*
 * Answers whether a file, an open descriptor or a block of bytes carries the maker's signature. A
 * path goes to the optional library first and, unless that confirms it, to the built-in check;
 * descriptors and bytes go straight to the built-in check. That check picks the signer content,
 * evaluates the signatures and tests one bit of the resulting flags. All routes share the
 * process-wide state, and the noexcept entry points turn exceptions into error outcomes.
 */
#include "cv-av-sig-lib/trust/trust_validate.h"

#include "Integration/core_log.h"
#include "core_tech/error_report.h"
#include "cv-av-sig-lib/trust/content_builtin.h"
#include "platform/process/ProcessInfo.h"
#include "platform/text/TextEncoding.h"

#include <exception>
#include <filesystem>

namespace ctp::trust {
namespace {

using core_tech::v1::error_location;
using core_tech::v1::outcome;

constexpr wchar_t kTag[] = L"trust";

// Gives an empty string when the program's path cannot be had; FolderOf then passes the emptiness
// on instead of failing.
std::wstring HostProgram() {
    std::error_code error;
    const std::filesystem::path program = platform::CurrentExecutablePath(error);
    return error ? std::wstring() : platform::Utf8ToWide(program.string());
}

std::wstring FolderOf(const std::wstring& path) {
    return path.empty() ? std::wstring() : std::filesystem::path(path).parent_path().wstring();
}

// Sets only the program and the table. The other members keep their defaults: not a protected
// host, the system's code integrity query and the system signature reader.
trust_host HostFor(const std::wstring& program, const std::shared_ptr<const content>& table) {
    trust_host host;
    host.program = program;
    host.table = table;
    return host;
}

// The log formats print paths with "%.*ls", which takes an int precision; the length is needed
// because a view need not end in a null character.
int PathLength(std::wstring_view path) { return static_cast<int>(path.size()); }

}  // namespace

// Every program of this system holds the library itself, so the module folder is the host folder.
trust_state::trust_state()
    : builtin_(builtin_content()),
      host_program_(HostProgram()),
      contents_(content_state::folders{FolderOf(host_program_), FolderOf(host_program_), default_content_root()},
                cache_),
      library_(HostFor(host_program_, builtin_)) {}

// The first call builds the state, and concurrent first callers wait for it. If construction
// throws, the exception reaches that caller and the next call tries again, so the noexcept
// functions call this inside their try blocks.
trust_state& get_state() {
    static trust_state state;
    return state;
}

outcome<trust_flags> validate_impl(const validate_request& request, const std::shared_ptr<const content>& start) {
    trust_state& state = get_state();
    // Content is chosen in two steps: the newest one relative to `start`, then the one for this
    // path, with the first choice as input. The flag current_content_only (0x40) stops after the
    // first step.
    std::shared_ptr<const content> chosen = state.contents().newest_content(start);
    if ((request.flags & request_flags::current_content_only) == 0) {
        chosen = state.contents().get_content(request.path, chosen);
    }
    return validate_file(request, chosen, state.cache());
}

outcome<trust_flags> validate_lib(const validate_request& request) noexcept {
    try {
        // The built-in content is the starting point, so newest_content has a table to begin with.
        return validate_impl(request, get_state().builtin());
    } catch (...) {
        static constexpr error_location location("trust_impl", __LINE__, kTag);
        return core_tech::v1::make_error_from_exception(std::current_exception(), location, L"exception in validate()");
    }
}

namespace {

// Shared by the path and descriptor routes. With descriptor -1 the request's handle is -1 as well,
// so the file is read by path.
outcome<bool> validate_built_in(std::wstring_view path, int descriptor) noexcept {
    validate_request request;
    request.path = path;
    request.descriptor = descriptor;
    request.flags = request_flags::embedded | request_flags::catalog | request_flags::use_cache;
    const outcome<trust_flags> verdict = validate_lib(request);
    // Passed on as an error, not as false, so a caller can tell a file that could not be checked
    // from one that is not the maker's.
    if (!verdict) {
        static constexpr error_location location("trust_impl", __LINE__, kTag);
        return core_tech::v1::wrap_error(verdict, location, L"failed to validate '%.*ls' with lib", PathLength(path),
                                         path.data());
    }
    CORE_LOG(6, L"[trust] validated '%.*ls' using lib, result: %llu [%hs]", PathLength(path), path.data(),
             static_cast<unsigned long long>(*verdict), flags_to_string(*verdict).c_str());
    // Only this bit decides: 0xd contains 0x8 and gives true, 0x15 does not and gives false,
    // whatever else is set.
    return (*verdict & flags::is_corvane) != 0;
}

}  // namespace

outcome<bool> validate_with_lib(std::wstring_view path) noexcept { return validate_built_in(path, -1); }

outcome<bool> validate_with_dll(std::wstring_view path) noexcept {
    try {
        return get_state().library().validate_with_dll(path);
    } catch (...) {
        // An exception becomes an ordinary error here, which validate() treats like a missing
        // confirmation.
        return core_tech::v1::make_error_from_current_exception();
    }
}

outcome<bool> validate(std::wstring_view path) noexcept {
    try {
        // The optional library can only confirm; anything else leaves the decision to the built-in check.
        const outcome<bool> fromLibrary = validate_with_dll(path);
        // Both an error and a false answer fall through to the built-in check; the library's error
        // is not reported to the caller.
        if (fromLibrary && *fromLibrary) {
            CORE_LOG(6, L"[trust] trust dll classified '%.*ls' is signed by Corvane", PathLength(path), path.data());
            return true;
        }
        return validate_with_lib(path);
    } catch (...) {
        static constexpr error_location location("trust_impl", __LINE__, kTag);
        return core_tech::v1::make_error_from_exception(std::current_exception(), location, L"exception in validate()");
    }
}

outcome<bool> validate(std::wstring_view path, std::span<const std::uint8_t> bytes) noexcept {
    try {
        namespace crypto = core_tech::v1::crypto;
        // Owns the signatures that the request below only views, so it must stay alive until
        // validate_lib has returned.
        outcome<crypto::signature_list> read =
            crypto::get_memory_signatures(bytes, crypto::signature_types::embedded | crypto::signature_types::catalog);
        if (!read) {
            static constexpr error_location location("trust_impl", __LINE__, kTag);
            return core_tech::v1::wrap_error(read, location, L"failed to get signatures of '%.*ls'", PathLength(path),
                                             path.data());
        }
        // An empty list would send the evaluation to the file by path: bytes without a signature are not the maker's.
        if (read->empty()) {
            CORE_LOG(6, L"[trust] '%.*ls' (in memory) carries no signature", PathLength(path), path.data());
            return false;
        }
        validate_request request;
        request.path = path;
        request.signatures = *read;
        // The cache flag is left out on purpose: with it, the lookup would take its identity from
        // whatever file lies at `path`, which need not hold these bytes.
        request.flags = request_flags::embedded | request_flags::catalog;
        const outcome<trust_flags> verdict = validate_lib(request);
        if (!verdict) {
            static constexpr error_location location("trust_impl", __LINE__, kTag);
            return core_tech::v1::wrap_error(verdict, location, L"failed to validate '%.*ls' with lib",
                                             PathLength(path), path.data());
        }
        CORE_LOG(6, L"[trust] validated '%.*ls' (in memory) using lib, result: %llu [%hs]", PathLength(path),
                 path.data(), static_cast<unsigned long long>(*verdict), flags_to_string(*verdict).c_str());
        return (*verdict & flags::is_corvane) != 0;
    } catch (...) {
        static constexpr error_location location("trust_impl", __LINE__, kTag);
        return core_tech::v1::make_error_from_exception(std::current_exception(), location, L"exception in validate()");
    }
}

outcome<bool> validate(std::wstring_view path, int descriptor) noexcept {
    // Descriptor 0 is a valid open file and takes the descriptor route.
    if (descriptor < 0) return validate(path);
    return validate_built_in(path, descriptor);
}

}  // namespace ctp::trust
