#pragma once

#include "core_tech/lazy_import.h"
#include "core_tech/outcome.h"
#include "platform/loading/LibraryLoading.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// Loading system libraries by absolute path, resolving their entry points, and the files behind loaded modules.
namespace core_tech::v1 {

using module_handle = platform::ModuleHandle;

// One reference to a loaded module, released when the owner goes.
class unique_module {
public:
    unique_module() noexcept = default;
    explicit unique_module(module_handle module) noexcept : module_(module) {}
    unique_module(unique_module&& other) noexcept : module_(other.release()) {}
    unique_module& operator=(unique_module&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_module(const unique_module&) = delete;
    unique_module& operator=(const unique_module&) = delete;
    ~unique_module() { reset(); }

    module_handle get() const noexcept { return module_; }
    explicit operator bool() const noexcept { return module_ != nullptr; }
    [[nodiscard]] module_handle release() noexcept { return std::exchange(module_, nullptr); }
    void reset(module_handle module = nullptr) noexcept;

private:
    module_handle module_ = nullptr;
};

// Mode bits of load_system_library.
inline constexpr std::uint32_t system_library_system_folder = 0x1;  // else the 32-bit system folder first
inline constexpr std::uint32_t system_library_remove_prefix = 0x2;  // drop a namespace prefix from the full path

outcome<unique_module> load_library(std::uint32_t flags, const wchar_t* name, std::size_t length) noexcept;
outcome<unique_module> load_system_library(std::uint32_t mode, const wchar_t* name, std::size_t length) noexcept;
// A new reference to a module that is loaded already.
outcome<unique_module> get_module_handle(const wchar_t* name, std::size_t length) noexcept;

outcome<void*> get_proc_address(module_handle module, const char* name) noexcept;
// Throws std::system_error "GetProcAddress failed for '<name>'".
void* get_proc_address_or_throw(module_handle module, const char* name);

// Finds the record's module (loaded already, else from the system folders), pins it for the life of the process
// and returns the procedure's address.
outcome<void*> resolve_system_procedure(const lazy_import& record) noexcept;
// Resolves once and publishes the result in the record: the address, or 0 with the error kept in the record.
std::uintptr_t resolve(lazy_import& record) noexcept;

// The file behind a module's mapping (null: the program's), as its final path.
outcome<std::wstring> get_module_file_name(module_handle module) noexcept;
// The loader's record of the module's file.
outcome<std::wstring> get_module_file_name_win32(module_handle module) noexcept;
// get_module_file_name, falling back to the loader's record.
outcome<std::wstring> get_module_path(module_handle module) noexcept;

}  // namespace core_tech::v1
