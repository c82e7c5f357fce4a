#pragma once

#include <cstdint>

// Length-prefixed wide text of OLE Automation. The prefix holds the length in bytes just before the characters; the
// text is NUL-terminated but may itself hold NULs, so its length comes from the prefix, never from the terminator.
// A null BSTR reads as the empty text.
namespace platform {

using BSTR = wchar_t*;

// A copy of a NUL-terminated text; null for a null source or when memory runs out.
BSTR SysAllocString(const wchar_t* text) noexcept;
// length characters copied from text, or left zeroed when text is null; null when memory runs out.
BSTR SysAllocStringLen(const wchar_t* text, std::uint32_t length) noexcept;
// length characters for the caller to fill (their content is undefined until then), and the terminator; null when
// memory runs out. For texts built in place, which need no zeroing first.
BSTR SysAllocStringLenForFill(std::uint32_t length) noexcept;
// byteLength bytes copied from bytes (zeroed when null), followed by a whole wide terminator.
BSTR SysAllocStringByteLen(const char* bytes, std::uint32_t byteLength) noexcept;
// Replaces *target by a new copy of length characters of text; false (and *target unchanged) without memory.
bool SysReAllocStringLen(BSTR* target, const wchar_t* text, std::uint32_t length) noexcept;
void SysFreeString(BSTR text) noexcept;
// Characters (whole wchar_t units) held; 0 for null.
std::uint32_t SysStringLen(BSTR text) noexcept;
// Bytes held; 0 for null.
std::uint32_t SysStringByteLen(BSTR text) noexcept;

}  // namespace platform
