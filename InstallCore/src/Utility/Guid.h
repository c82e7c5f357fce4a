#pragma once

#include "platform/com/Guid.h"
#include "platform/core/Win32Error.h"

#include <cstdint>

namespace InstallCore {

using GUID = platform::GUID;

// The class-string error the text parser reports.
inline constexpr platform::HRESULT CO_E_CLASSSTRING = static_cast<platform::HRESULT>(0x800401F3u);

// Characters of the braced form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with its terminating NUL.
inline constexpr int kGuidStringLength = 39;

// Writes the braced, upper-case form with a NUL; returns the characters written including the NUL, or 0 (and
// writes nothing) when the buffer holds fewer than kGuidStringLength characters.
int StringFromGUID2(const GUID& guid, wchar_t* buffer, int bufferLength) noexcept;

// Parses exactly the braced form (hex digits of either case); 0 on success, CO_E_CLASSSTRING otherwise, in which
// case *guid is left unchanged.
platform::HRESULT CLSIDFromString(const wchar_t* text, GUID* guid) noexcept;

}  // namespace InstallCore
