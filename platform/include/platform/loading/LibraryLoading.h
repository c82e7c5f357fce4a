#pragma once

#include "platform/core/Win32Error.h"

#include <filesystem>

// Library search hardening, the counterpart of restricting the DLL search to the system folder.
//
// What stands in for what:
// - "the current folder is never searched": the dynamic loader never searches the current folder on its own; it
//   does when LD_LIBRARY_PATH names it (an empty element or "."), so LD_LIBRARY_PATH is removed;
// - "only the system folder is searched": the platform's library loading accepts absolute paths only while the
//   policy is on (IsLibraryPathAllowed), so no bare name reaches the loader's search of LD_LIBRARY_PATH, RUNPATH
//   and the cache;
// - injected modules (AppInit DLLs and the like): LD_PRELOAD and LD_AUDIT are removed, so the programs this process
//   starts do not load them. The loader has already applied them to this process before main; that cannot be undone.
namespace platform {

// Removes LD_LIBRARY_PATH, LD_PRELOAD and LD_AUDIT from the environment and turns the policy on. Meant for static
// initialisation, before threads exist (changing the environment is not thread-safe). True when done.
bool EnableSecureLibrarySearch() noexcept;

bool IsSecureLibrarySearchEnabled() noexcept;

// Whether the platform may hand `path` to the loader: always an absolute path; anything only with the policy off.
bool IsLibraryPathAllowed(const std::filesystem::path& path) noexcept;

// --- Loading modules (dlopen) ---
//
// A module handle is the loader's handle of a loaded object; null names the program itself where a call allows it.
// The loader is only ever given an absolute path: a bare name ("libtrust.so", "Cabinet.dll") means that file in the
// system folder (MachinePlace::System32), whatever the flags, and a relative path with a folder part is refused
// with ERROR_INVALID_PARAMETER. Names are wide text; '\' counts as a separator.
using ModuleHandle = void*;

inline constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x00000001;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;

// The absolute path a module name stands for; empty with `error` set (ERROR_INVALID_PARAMETER) when it has none.
std::filesystem::path ResolveModulePath(const wchar_t* name, DWORD& error);

// Loads (or references again) the module. Null with the last error: ERROR_MOD_NOT_FOUND when there is no such
// file, ERROR_ACCESS_DENIED when it cannot be read, ERROR_BAD_EXE_FORMAT when the loader refuses it. Only the
// search flags have a meaning here; the others are accepted and ignored.
ModuleHandle LoadLibraryExW(const wchar_t* name, DWORD flags) noexcept;
bool FreeLibrary(ModuleHandle module) noexcept;

// A reference to a module that is loaded already: by name (null: the program), or with FLAG_FROM_ADDRESS the one
// that contains the address `nameOrAddress`. FLAG_PIN keeps the module loaded for the life of the process;
// FLAG_UNCHANGED_REFCOUNT takes no reference. False with ERROR_MOD_NOT_FOUND when nothing matches.
bool GetModuleHandleExW(DWORD flags, const void* nameOrAddress, ModuleHandle* module) noexcept;

// The address of an exported symbol; null with ERROR_PROC_NOT_FOUND.
void* GetProcAddress(ModuleHandle module, const char* name) noexcept;

// The loader's record of the module's file (null: the program), as GetModuleFileNameW gives it: the characters
// copied and terminated, and their count; when they do not fit, the text cut to size - 1 characters, terminated,
// `size` returned and the last error ERROR_INSUFFICIENT_BUFFER. 0 with the last error on failure.
DWORD GetModuleFileNameW(ModuleHandle module, wchar_t* buffer, DWORD size) noexcept;

// An address inside the module's image as mapped from its file (null: the program's); null when unknown.
const void* ModuleImageAddress(ModuleHandle module) noexcept;

}  // namespace platform
