#pragma once

#include "platform/native/NtStatus.h"

#include <cstdint>

namespace platform {

// Wide text to UTF-8 with the contract of RtlUnicodeToUTF8N, the conversion the trace provider uses.
// - source holds sourceBytes bytes of wide characters (sourceBytes / sizeof(wchar_t) of them; a remainder is
//   ignored). A surrogate pair held in two wide characters (text that came from UTF-16) becomes one character.
// - destination null: actualBytes receives the full size the conversion needs.
// - Otherwise as many whole characters as fit in maxBytes are written, actualBytes receives the bytes written.
// - Statuses: STATUS_SUCCESS; STATUS_SOME_NOT_MAPPED (0x107) when some characters (lone surrogates, values above
//   U+10FFFF) became U+FFFD; STATUS_BUFFER_TOO_SMALL (0xC0000023) when the text did not fit, which takes
//   precedence; STATUS_INVALID_PARAMETER when actualBytes is null, or source is null while sourceBytes is not 0.
NTSTATUS RtlUnicodeToUTF8N(char* destination, std::uint32_t maxBytes, std::uint32_t* actualBytes, const wchar_t* source,
                           std::uint32_t sourceBytes) noexcept;

}  // namespace platform
