/*
 * Loads modules, looks up their procedures and resolves lazy imports. unique_module owns one
 * loader reference, which the load and lookup functions hand to their caller. Resolving an import
 * first looks for an already loaded module, then loads it from a system folder, keeps it loaded
 * for good, and finally publishes the address or the error code in the import record. Errors are
 * gathered from thread-wide state, so they must be read before another call can change it.
 */
#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/file_helpers.h"
#include "core_tech/format.h"
#include "core_tech/module_helpers.h"
#include "core_tech/path_helpers.h"
#include "platform/core/LastError.h"

#include <filesystem>

namespace core_tech::v1 {
namespace {

// The thread's last error, else its last NT status, else the generic `fallback`.
std::error_code last_failure(std::errc fallback) noexcept {
    if (const platform::DWORD error = platform::GetLastError(); error != 0) return make_win32_error(error);
    if (const platform::NTSTATUS status = platform::GetLastNtStatus(); status != 0) return make_ntstatus_error(status);
    return make_generic_error(fallback);
}

std::error_code proc_address_failure() noexcept { return last_failure(std::errc::address_not_available); }

}  // namespace

// Takes over the reference held by `module` without adding one. The old reference is dropped
// first, so passing the handle already held needs a second reference behind it.
void unique_module::reset(module_handle module) noexcept {
    if (module_ != nullptr) platform::FreeLibrary(module_);
    module_ = module;
}

outcome<unique_module> load_library(std::uint32_t flags, const wchar_t* name, std::size_t length) noexcept {
    try {
        // Always a terminated copy: the character after a counted name is not ours to read.
        const std::wstring terminated(name != nullptr ? name : L"", name != nullptr ? length : 0);
        platform::SetLastError(0);
        platform::SetLastNtStatus(0);
        module_handle module = platform::LoadLibraryExW(terminated.c_str(), flags);
        if (module != nullptr) return unique_module(module);
        // With both codes cleared beforehand, a loader that fails without setting either is
        // reported as operation_canceled.
        return last_failure(std::errc::operation_canceled);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

// Tries the full path in the chosen folder, then the bare name with the search limited to the
// system folder. If both fail, the error returned is that of the bare name.
outcome<unique_module> load_system_library(std::uint32_t mode, const wchar_t* name, std::size_t length) noexcept {
    try {
        auto folder = (mode & system_library_system_folder) != 0 ? get_system_directory() : get_syswow64_directory();
        // Without a folder there is no full path to build, so the bare name is the only attempt.
        if (!folder) return load_library(platform::LOAD_LIBRARY_SEARCH_SYSTEM32, name, length);
        std::wstring full = (std::filesystem::path(*folder) / std::wstring(name != nullptr ? name : L"", length)).wstring();
        if ((mode & system_library_remove_prefix) != 0) full = remove_path_prefix(std::move(full));
        auto loaded = load_library(platform::LOAD_LIBRARY_SEARCH_SYSTEM32, full.c_str(), full.size());
        if (loaded) return loaded;
        return load_library(platform::LOAD_LIBRARY_SEARCH_SYSTEM32, name, length);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

// Finds a module that is already loaded and never loads one.
outcome<unique_module> get_module_handle(const wchar_t* name, std::size_t length) noexcept {
    try {
        const std::wstring terminated(name != nullptr ? name : L"", name != nullptr ? length : 0);
        module_handle module = nullptr;
        // Flag 0 makes the call add a reference, which the returned unique_module later gives
        // back. Asking for an unchanged reference count here would make that release one too many.
        if (!platform::GetModuleHandleExW(0, terminated.c_str(), &module)) {
            return make_win32_error(platform::GetLastError());
        }
        return unique_module(module);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<void*> get_proc_address(module_handle module, const char* name) noexcept {
    void* address = platform::GetProcAddress(module, name);
    if (address != nullptr) return address;
    return proc_address_failure();
}

void* get_proc_address_or_throw(module_handle module, const char* name) {
    void* address = platform::GetProcAddress(module, name);
    if (address != nullptr) return address;
    // Captured before the message is formatted, since formatting may itself change the thread's
    // last error.
    const std::error_code error = proc_address_failure();
    throw std::system_error(error, format_narrow("GetProcAddress failed for '%s'", name != nullptr ? name : ""));
}

outcome<void*> resolve_system_procedure(const lazy_import& record) noexcept {
    auto module = get_module_handle(record.module_name, record.module_name_length);
    if (!module) {
        module = load_system_library(0, record.module_name, record.module_name_length);
        // A failure whose code is zero would look like success to a caller that tests the value,
        // so it falls through to invalid_argument below.
        if (!module && module.error().value() != 0) return module.error();
    }
    if (!module || !*module) return make_generic_error(std::errc::invalid_argument);
    // The reference taken above is kept on purpose: the module stays loaded for the life of the process.
    const module_handle handle = module->release();
    module_handle pinned = nullptr;
    if (platform::GetModuleHandleExW(platform::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | platform::GET_MODULE_HANDLE_EX_FLAG_PIN,
                                     platform::ModuleImageAddress(handle), &pinned)) {
        platform::FreeLibrary(pinned);  // the pin stays; only the extra reference goes
    }
    // The module stays loaded even when the procedure is missing, as its reference has already
    // been released from the owner.
    void* address = platform::GetProcAddress(handle, record.function_name);
    if (address == nullptr) return make_win32_error(platform::GetLastError());
    return address;
}

// Leaves the address in `state` on success and 1 on failure, and returns 0 on failure. It does not
// look at the state first, so every call repeats the lookup; threads that race here each store
// their own result.
std::uintptr_t resolve(lazy_import& record) noexcept {
    const auto address = resolve_system_procedure(record);
    if (address) {
        const auto value = reinterpret_cast<std::uintptr_t>(*address);
        record.state.exchange(value);
        return value;
    }
    // The code is published before the state, so a reader that sees 1 also sees the code.
    record.error.exchange(static_cast<std::uint32_t>(address.error().value()));
    record.state.exchange(1);
    return 0;
}

}  // namespace core_tech::v1
