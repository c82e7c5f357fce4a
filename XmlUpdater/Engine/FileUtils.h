#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/core/UniqueFd.h"

// File helpers shared by the engine's commands. Path texts come from scripts and may use '\' as well as '/' as
// separator; both separate here and '\' becomes '/' before the file system sees the path.
namespace XMLUpdater::v3 {

namespace NUtils {
// Writes the bytes as the file `name` in `folder` (created with its missing parents), replacing an existing file.
bool StoreBufferInFile(const std::wstring& folder, const std::wstring& name, const std::uint8_t* bytes,
                       std::size_t count);

// Removes a symbolic link that sits at `path` (never what it points to). True when nothing is there, when
// something other than a link is there (it is left alone) or when the link was removed.
bool DeleteReparsePoint(const std::wstring& path);
}  // namespace NUtils

// Creates the folder and, when needed, its parents; an existing folder is success. Like every folder helper here
// it takes the checked road (platform/filesystem/CheckedFolder.h): each folder from the root down is opened through its
// parent without following a link, made root's where missing, and refused where another user may change it.
bool CreateDir(const std::wstring& path);

// The running program's folder with its trailing separator; empty when the program path cannot be read.
std::wstring GetModuleDirectory();

// Creates the folder tree of `path` (relative paths are taken below the current folder). `error` receives the
// Win32 code: 0 created, 183 already there, 87 empty path, or the failure's code.
bool CreateDirectoryTree(const std::wstring& path, std::uint32_t& error);

// The folder a command works in, opened (with `create`: made where missing) by the checked road; a relative
// path is taken against the current folder. Invalid descriptor and an errno `error` on failure.
platform::UniqueFd OpenCommandFolder(const std::wstring& path, bool create, std::error_code& error);

// A path a command writes, reads or runs must be absolute and must not hold "!UNKNOWN" (what a substitution
// answers when it has no value, e.g. an unknown folder token): such a path would land beside the program. Logs
// one level-1 line naming `attribute` and returns false for any other path.
bool CheckCommandPath(const wchar_t* source, const wchar_t* function, const wchar_t* attribute,
                      const std::wstring& path);

// A path text from a script as a file-system path: every '\' becomes '/'.
std::filesystem::path ToFileSystemPath(const std::wstring& text);

// The Win32 code that stands for an errno value of a file operation: the system's one table
// (platform/core/ErrnoCodes.h), under the name the engine's commands use.
std::uint32_t Win32ErrorFromErrno(int error) noexcept;

}  // namespace XMLUpdater::v3
