/*
 * Implements Windows-style module calls on the dynamic loader, using dlopen handles and their
 * reference counts directly. ResolveModulePath turns a name into a path for both loading and
 * lookup, and LoadFailure picks an error code when loading fails. The noexcept functions that
 * build strings or paths catch exceptions and report ERROR_NOT_ENOUGH_MEMORY, since an escaping
 * exception would end the process.
 */
#include "platform/core/LastError.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/loading/LibraryLoading.h"
#include "platform/process/ProcessInfo.h"
#include "platform/text/TextEncoding.h"

#include <cerrno>
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Each call takes a reference on the main program, which the caller must release or pass on.
ModuleHandle ProgramHandle() noexcept { return ::dlopen(nullptr, RTLD_NOW); }

// dlerror() text is per thread and only tells what failed; the file itself says why.
DWORD LoadFailure(const std::filesystem::path& path) noexcept {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return Win32ErrorFromErrno(errno, {errno_meaning::kMissingModule});
    if (!S_ISREG(info.st_mode)) return ERROR_BAD_EXE_FORMAT;
    if (::access(path.c_str(), R_OK) != 0) return static_cast<DWORD>(ERROR_ACCESS_DENIED);
    // A readable regular file that still did not load counts as a bad image, which includes one
    // with a missing dependency or an unresolved symbol.
    return ERROR_BAD_EXE_FORMAT;
}

}  // namespace

// Accepts an absolute path, which is normalised, or a bare file name, which is placed in the
// System32 folder. L"foo.so" resolves there, while L"sub\\foo.so" is rejected with
// ERROR_INVALID_PARAMETER. A rejected name gives an empty path with the error set.
std::filesystem::path ResolveModulePath(const wchar_t* name, DWORD& error) {
    error = 0;
    if (name == nullptr || *name == L'\0') {
        error = static_cast<DWORD>(ERROR_INVALID_PARAMETER);
        return {};
    }
    std::string text = WideToUtf8(name);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    std::filesystem::path path(text);
    if (path.is_absolute()) return path.lexically_normal();
    // "." and ".." contain no slash, but joined to the folder they would name a directory instead
    // of a file in it.
    if (text.find('/') != std::string::npos || text == "." || text == "..") {
        error = static_cast<DWORD>(ERROR_INVALID_PARAMETER);
        return {};
    }
    return MachinePath(MachinePlace::System32) / path;
}

// The flags argument is ignored. Each success adds a reference that FreeLibrary gives back.
ModuleHandle LoadLibraryExW(const wchar_t* name, DWORD) noexcept {
    try {
        DWORD error = 0;
        const std::filesystem::path path = ResolveModulePath(name, error);
        if (path.empty()) {
            SetLastError(error);
            return nullptr;
        }
        if (!IsLibraryPathAllowed(path)) {
            SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            return nullptr;
        }
        // RTLD_NOW resolves function symbols here, so a missing one fails the load and not a later
        // call.
        ModuleHandle module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) SetLastError(LoadFailure(path));
        return module;
    } catch (...) {
        SetLastError(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        return nullptr;
    }
}

// Drops one reference. The library can stay mapped after success if others still hold it.
bool FreeLibrary(ModuleHandle module) noexcept {
    if (module == nullptr) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_HANDLE));
        return false;
    }
    return ::dlclose(module) == 0;
}

// Finds a module that is already loaded, by address, by name or, for a null name, the program
// itself. RTLD_NOLOAD keeps the lookup from loading anything. The caller owns one reference on
// success unless the unchanged-refcount flag is given.
bool GetModuleHandleExW(DWORD flags, const void* nameOrAddress, ModuleHandle* module) noexcept {
    if (module == nullptr) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return false;
    }
    *module = nullptr;
    try {
        // Combined with RTLD_NOLOAD this marks the loaded library as never to be unmapped,
        // whatever dlclose calls follow.
        const int pin = (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0 ? RTLD_NODELETE : 0;
        ModuleHandle found = nullptr;
        if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
            Dl_info info{};
            link_map* map = nullptr;
            // dladdr1 finds the object that contains the address, which may lie anywhere inside it
            // and need not be a symbol's start.
            if (nameOrAddress == nullptr ||
                ::dladdr1(nameOrAddress, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
                map == nullptr) {
                SetLastError(ERROR_MOD_NOT_FOUND);
                return false;
            }
            // The program's own entry has an empty name; it cannot be unloaded anyway.
            found = (map->l_name == nullptr || map->l_name[0] == '\0')
                        ? ProgramHandle()
                        : ::dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD | pin);
        } else if (nameOrAddress == nullptr) {
            found = ProgramHandle();
        } else {
            DWORD error = 0;
            const std::filesystem::path path = ResolveModulePath(static_cast<const wchar_t*>(nameOrAddress), error);
            if (path.empty()) {
                SetLastError(error);
                return false;
            }
            found = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | pin);
        }
        if (found == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return false;
        }
        *module = found;
        // Every dlopen above took a reference, even with RTLD_NOLOAD, so it is returned here. The
        // handle then stays valid only while another holder keeps the module loaded.
        if ((flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0) ::dlclose(found);
        return true;
    } catch (...) {
        SetLastError(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        return false;
    }
}

void* GetProcAddress(ModuleHandle module, const char* name) noexcept {
    if (module == nullptr || name == nullptr) {
        SetLastError(module == nullptr ? static_cast<DWORD>(ERROR_INVALID_HANDLE) : ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    ::dlerror();
    void* address = ::dlsym(module, name);
    // Only the address is tested, so a symbol whose value is null also counts as not found.
    if (address == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
    return address;
}

// Returns the length without the terminator, or the buffer size when the name was cut. An
// 8-character name in a buffer of 5 gives 4 characters, a terminator and the result 5.
DWORD GetModuleFileNameW(ModuleHandle module, wchar_t* buffer, DWORD size) noexcept {
    try {
        std::wstring name;
        if (module == nullptr) {
            name = Utf8ToWide(CurrentExecutablePath().native());
        } else {
            link_map* map = nullptr;
            if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
                SetLastError(static_cast<DWORD>(ERROR_INVALID_HANDLE));
                return 0;
            }
            // The main program's loader entry has an empty name, so its path comes from
            // CurrentExecutablePath.
            name = map->l_name != nullptr && map->l_name[0] != '\0' ? Utf8ToWide(map->l_name)
                                                                     : Utf8ToWide(CurrentExecutablePath().native());
        }
        if (name.empty()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        if (buffer == nullptr || size == 0) {
            SetLastError(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
            return 0;
        }
        // Strictly less, because the terminator needs a place: a name of exactly `size` characters
        // is cut.
        if (name.size() < size) {
            name.copy(buffer, name.size());
            buffer[name.size()] = L'\0';
            return static_cast<DWORD>(name.size());
        }
        name.copy(buffer, size - 1);
        buffer[size - 1] = L'\0';
        SetLastError(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        return size;
    } catch (...) {
        SetLastError(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        return 0;
    }
}

const void* ModuleImageAddress(ModuleHandle module) noexcept {
    ModuleHandle handle = module != nullptr ? module : ProgramHandle();
    if (handle == nullptr) return nullptr;
    link_map* map = nullptr;
    const bool known = ::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr;
    // Only the reference taken here is released, never the caller's. The map stays valid
    // afterwards because the main program is not unloaded.
    if (module == nullptr) ::dlclose(handle);
    // The dynamic section lies in a segment mapped from the object's file.
    return known ? static_cast<const void*>(map->l_ld) : nullptr;
}

}  // namespace platform
