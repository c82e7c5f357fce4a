#pragma once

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

}  // namespace platform
