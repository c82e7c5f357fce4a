/*
 * Loads a separate trust library on first use and validates files through its exports.
 * validate_with_dll asks get_trust_dll for the library, which keeps the outcome of load_trust_dll
 * in slot_ under lock_. Loading runs in a fixed order: find the folder, open the file, check its
 * signature unless the host is exempt, load it through the same descriptor, resolve the exports
 * and call the init export. Only then is a trust_dll made, whose destructor calls the uninit
 * export and releases the module.
 */
#include "cv-av-sig-lib/trust/optional_library.h"

#include "Integration/core_log.h"
#include "core_tech/error_category.h"
#include "core_tech/native_registry.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/filesystem/FileIdentity.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/registry/NtRegistry.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"

#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace ctp::trust {

namespace ct = core_tech::v1;

namespace {

constexpr std::uint32_t request_version = 3;

// Logs where the failure happens, because get_trust_dll later passes on the bare code without this
// message.
ct::outcome_error_type with_message(std::error_code code, const std::string& message) {
    CORE_LOG(2, L"[trust] %hs", message.c_str());
    ct::outcome_error_type record(code);
    record.add_context("message", message);
    return record;
}

// Keeps the cause's code and context, adding what this step was doing.
ct::outcome_error_type wrap(const ct::outcome_error_type& cause, const std::string& message) {
    CORE_LOG(2, L"[trust] %hs: %hs", message.c_str(), cause.error_code().message().c_str());
    ct::outcome_error_type record(cause);
    record.add_context("message", message);
    return record;
}

std::string narrow(const std::filesystem::path& path) { return path.string(); }

// The loader answers a name it has seen before with the module it loaded then, so a descriptor number reused since
// could hand back another file: the module's mapped file must be the descriptor's.
bool maps_descriptor(ct::module_handle module, int fd) {
    // A module whose file name cannot be read, or whose file cannot be opened again, counts as a
    // mismatch.
    const auto mapped = ct::get_module_file_name(module);
    if (!mapped) return false;
    int error = 0;
    const platform::UniqueFd file = platform::OpenFileForReading(platform::WideToUtf8(*mapped), error);
    platform::FileIdentity expected, actual;
    // Inode numbers are unique only within one device, so both values have to match.
    return file && platform::QueryFileIdentity(fd, expected, error) &&
           platform::QueryFileIdentity(file.Get(), actual, error) && expected.Device == actual.Device &&
           expected.Inode == actual.Inode;
}

}  // namespace

trust_dll::trust_dll(ct::unique_module module, trust_init_fn init, trust_uninit_fn uninit,
                     trust_validate_fn validate) noexcept
    : module_(std::move(module)), init_(init), uninit_(uninit), validate_(validate) {}

// The source's pointers are set to null, so its destructor does not call the uninit export of a
// library it has given away.
trust_dll::trust_dll(trust_dll&& other) noexcept
    : module_(std::move(other.module_)),
      init_(std::exchange(other.init_, nullptr)),
      uninit_(std::exchange(other.uninit_, nullptr)),
      validate_(std::exchange(other.validate_, nullptr)) {}

trust_dll& trust_dll::operator=(trust_dll&& other) noexcept {
    if (this != &other) {
        // The library held so far is shut down first, while its own module is still loaded.
        uninitialise();
        module_ = std::move(other.module_);
        init_ = std::exchange(other.init_, nullptr);
        uninit_ = std::exchange(other.uninit_, nullptr);
        validate_ = std::exchange(other.validate_, nullptr);
    }
    return *this;
}

trust_dll::~trust_dll() { uninitialise(); }

void trust_dll::uninitialise() noexcept {
    // uninit_ points into the module, so it has to run before the reset below. Clearing it
    // afterwards makes a repeated call harmless.
    if (module_ && uninit_ != nullptr) uninit_();
    uninit_ = nullptr;
    module_.reset();
}

void* get_export(ct::module_handle module, const char* name) noexcept {
    auto address = ct::get_proc_address(module, name);
    return address ? *address : nullptr;
}

// The slot starts with the one error that get_trust_dll answers by loading, so nothing is loaded
// until the first request.
optional_library::optional_library(trust_host host)
    : host_(std::move(host)),
      slot_(ct::outcome<trust_dll>(ct::make_win32_error(platform::ERROR_MOD_NOT_FOUND))) {}

// Options that cannot be read, or a standard exception while reading them, count as no test mode,
// which keeps the signature check on. Either of the two bits is enough to turn test mode on.
bool optional_library::is_test_mode() const noexcept {
    try {
        const auto options = host_.code_integrity_options();
        if (!options) return false;
        return (*options & (code_integrity_test_sign | code_integrity_debug_mode)) != 0;
    } catch (const std::exception&) {
        CORE_LOG(2, L"[trust] exception in is_test_mode");
        return false;
    }
}

// The host program named by trust_host_program_name uses its own folder; another program reads the
// install path from the registry. An error here does not stop the load, because load_trust_dll
// then falls back to the program's folder.
ct::outcome<std::filesystem::path> optional_library::get_trust_dll_folder() const {
    if (host_.program.filename() == std::filesystem::path(trust_host_program_name)) return host_.program.parent_path();

    const std::wstring_view key_path(trust_product_key);
    auto key = ct::registry::open_key(nullptr,
                                      {platform::KEY_QUERY_VALUE, 0, platform::OBJ_CASE_INSENSITIVE},
                                      key_path.data(), key_path.size());
    if (!key) {
        CORE_LOG(4, L"[registry] Error opening registry hive %.*ls", static_cast<int>(key_path.size()),
                 key_path.data());
        return key.error_record();
    }
    const std::wstring_view name(trust_install_path_value);
    // A failed query and a value that is not usable as a string end in the same outcome, so one
    // log line below serves both.
    auto buffer = ct::registry::query_value(key->get(), name.data(), name.size());
    ct::outcome<std::wstring> text = buffer ? ct::registry::value_as_string(*buffer)
                                            : ct::outcome<std::wstring>(buffer.error_record());
    if (!text) {
        CORE_LOG(6, L"[registry] Unable to read registry key %.*ls", static_cast<int>(name.size()), name.data());
        return text.error_record();
    }
    return std::filesystem::path(platform::WideToUtf8(*text));
}

ct::outcome<trust_dll> optional_library::load_trust_dll() {
    auto folder = get_trust_dll_folder();
    const std::filesystem::path library =
        (folder ? *folder : host_.program.parent_path()) / std::filesystem::path(trust_library_file_name);
    const std::wstring wide = platform::Utf8ToWide(library.string());

    // Only the signature check can be switched off. The comparison of the mapped file and the test
    // for the exports run in every case.
    bool check = true;
    if (host_.protected_light) {
        CORE_LOG(4, L"[trust] skip validating '%ls': host is ppl", wide.c_str());
        check = false;
    } else if (is_test_mode()) {
        CORE_LOG(4, L"[trust] skip validating '%ls': test mode is enabled", wide.c_str());
        check = false;
    }

    // The file is opened once: the signature is checked and the library loaded through the same descriptor, so
    // what was checked is what runs.
    int open_error = 0;
    const platform::UniqueFd file = platform::OpenFileForReading(library, open_error);
    if (!file) {
        // The self-check reads the file as a file open answers; the loader reports a missing one as a missing
        // module, which leaves the slot to be tried again.
        if (check) {
            const auto code = ct::make_win32_error(
                platform::Win32ErrorFromErrno(open_error, {platform::errno_meaning::kPathThroughAFile}));
            return with_message(code, "failed to validate '" + narrow(library) + "'");
        }
        const auto code = ct::make_win32_error(
            platform::Win32ErrorFromErrno(open_error, {platform::errno_meaning::kMissingModule}));
        return with_message(code, "failed load '" + narrow(library) + "'");
    }

    if (check) {
        validate_request request;
        request.path = wide;
        request.handle = file.Get();
        request.flags = request_flags::embedded | request_flags::catalog;
        // A host without a table gets an empty one, so validate_file is not handed a null pointer.
        const auto table = host_.table ? host_.table : std::make_shared<const content>();
        auto flags = validate_file(request, table, cache_, host_.reader);
        if (!flags) return wrap(flags.error_record(), "failed to validate '" + narrow(library) + "'");
        // A validation that succeeds is not enough; the signer must also be classified as Corvane.
        // Lookup before :: skips variables, so the local flags does not hide the scope of the same
        // name.
        if ((*flags & flags::is_corvane) == 0) {
            return with_message(std::make_error_code(std::errc::operation_not_permitted),
                                "'" + narrow(library) + "' is not signed by Corvane");
        }
    }

    // The name refers to the open file and not to its path: descriptor 7 gives "/proc/self/fd/7".
    // The descriptor therefore has to stay open until the module is loaded and compared.
    const std::wstring by_descriptor = L"/proc/self/fd/" + std::to_wstring(file.Get());
    auto module = ct::load_library(platform::LOAD_LIBRARY_SEARCH_SYSTEM32, by_descriptor.c_str(), by_descriptor.size());
    if (!module) return wrap(module.error_record(), "failed load '" + narrow(library) + "'");
    if (!maps_descriptor(module->get(), file.Get())) {
        return with_message(std::make_error_code(std::errc::operation_not_permitted),
                            "failed load '" + narrow(library) + "': another module holds its name");
    }

    // The order matters: the casts below take entry 0 as init, 1 as uninit and 2 as validate.
    const char* const names[] = {"crv_trust_init", "crv_trust_uninit", "crv_trust_validate"};
    void* entries[3] = {};
    bool complete = true;
    for (std::size_t i = 0; i < 3; ++i) {
        entries[i] = get_export(module->get(), names[i]);
        // The loop goes on after a missing export, so the log names each one that is absent.
        if (entries[i] == nullptr) {
            CORE_LOG(2, L"[trust] failed to get exported function '%hs'", names[i]);
            complete = false;
        }
    }
    if (!complete) {
        return with_message(std::make_error_code(std::errc::function_not_supported),
                            "'" + narrow(library) + "' doesn't have expected exports");
    }

    const auto init = reinterpret_cast<trust_init_fn>(entries[0]);
    // No trust_dll exists yet, so when init fails the module is released without a call to the
    // uninit export.
    const std::int32_t status = init();
    if (status != 0) {
        return with_message(ct::make_win32_error(static_cast<std::uint32_t>(status)), "initialize failed");
    }
    return trust_dll(std::move(*module), init, reinterpret_cast<trust_uninit_fn>(entries[1]),
                     reinterpret_cast<trust_validate_fn>(entries[2]));
}

// The pointer leads into slot_. Once a library is stored it is not replaced here, so the pointer
// stays good after the lock is released, for as long as this object lives.
ct::outcome<const trust_dll*> optional_library::get_trust_dll() {
    {
        std::shared_lock shared(lock_);
        if (slot_) return &*slot_;
    }
    std::unique_lock exclusive(lock_);
    // Tested again because another thread may have filled the slot between the two locks. Loading
    // happens under the exclusive lock, so other callers wait for it and do not load a second
    // time.
    if (!slot_) {
        const std::error_code stored = slot_.error();
        // Only a missing module is tried again on a later call. Another failure, such as a wrong
        // signer or missing exports, stays in the slot and is returned each time.
        if (stored == ct::make_win32_error(platform::ERROR_MOD_NOT_FOUND)) slot_ = load_trust_dll();
    }
    if (slot_) return &*slot_;
    return slot_.error();  // code and category, without the message
}

ct::outcome<bool> optional_library::validate_with_dll(std::wstring_view path) {
    auto library = get_trust_dll();
    if (!library) {
        CORE_LOG(4, L"[trust] failed to load trust dll");
        return wrap(library.error_record(), "failed to load trust dll");
    }
    // The request holds a bare pointer into this string, so it must live until validate returns.
    // The length counts UTF-16 units, not bytes: "/a/b" gives 4.
    const std::u16string units = platform::WideToUtf16(path);
    TrustValidateRequest request;
    request.version = request_version;
    request.flags = request_flags::embedded | request_flags::catalog | request_flags::use_cache;
    request.path = units.data();
    request.path_length = static_cast<std::uint32_t>(units.size());
    const TrustValidateResult result = (*library)->validate(request);
    CORE_LOG(6, L"[trust] validated '%.*ls' using dll, error: %d, flags: %llu %hs", static_cast<int>(path.size()),
             path.data(), result.error, static_cast<unsigned long long>(result.flags),
             flags_to_string(result.flags).c_str());
    // An error reported by the library becomes false, just like a file from another signer. An
    // error outcome from this method means the library itself could not be obtained.
    return result.error == 0 && (result.flags & flags::is_corvane) != 0;
}

}  // namespace ctp::trust
