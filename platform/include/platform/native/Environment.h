#pragma once

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "platform/core/Win32Error.h"
#include "platform/native/ProcessQuery.h"

#include <cstdint>
#include <string>

// Environment blocks and known folders of a user, built from the machine layout rather than from the process's
// own environment (which a caller may not trust).
namespace platform {

inline constexpr DWORD ERROR_NO_TOKEN = 1008;

// The calling thread's impersonation token (null: none). The token must outlive the impersonation.
bool SetThreadToken(TokenHandle token) noexcept;
// False with ERROR_NO_TOKEN when the thread impersonates nobody.
bool OpenThreadToken(TokenHandle* token) noexcept;

// Expands %NAME% references (names compared without regard to ASCII case; unknown names and a lone '%' stay as
// written). A null token gives the machine's variables only: ALLUSERSPROFILE, PROGRAMDATA, PROGRAMFILES,
// PROGRAMFILES(X86), PROGRAMW6432, COMMONPROGRAMFILES, SYSTEMROOT, WINDIR, TEMP, TMP. A token adds its user's
// USERPROFILE, APPDATA, LOCALAPPDATA, HOMEPATH and USERNAME. `size` counts characters with the terminator; when the
// result does not fit: false, ERROR_INSUFFICIENT_BUFFER.
bool ExpandEnvironmentStringsForUserW(TokenHandle token, const wchar_t* source, wchar_t* destination,
                                      DWORD size) noexcept;

// The folder of a known-folder id on this machine, for the thread's impersonated user or else this process's
// user. Ids without a place in the machine layout give HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
HRESULT GetKnownFolderPath(const GUID& id, std::uint32_t flags, std::wstring& path) noexcept;

// The system folder of the machine layout. Returns its length, or the size needed including the terminator when
// `size` is too small.
std::uint32_t GetSystemDirectoryW(wchar_t* buffer, std::uint32_t size) noexcept;
// There is no 32-bit subsystem: always 0 with ERROR_CALL_NOT_IMPLEMENTED, as a system without WOW64 answers.
std::uint32_t GetSystemWow64DirectoryW(wchar_t* buffer, std::uint32_t size) noexcept;

}  // namespace platform
