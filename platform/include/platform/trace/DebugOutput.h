#pragma once

// The stand-in for OutputDebugStringW/A: text for a developer watching the process.
//
// A text goes, as UTF-8 and unchanged (callers end their lines themselves):
// - to standard error when a debugger (any tracer) is attached to the process, and
// - to the end of the file named in $QDX_DEBUG_OUTPUT when that variable is set and not empty (created 0600 when
//   missing; one write per text, so texts of concurrent threads and processes do not mix within one text).
// Nothing goes anywhere otherwise. Never fails toward the caller.
namespace platform {

void OutputDebugStringW(const wchar_t* text) noexcept;
void OutputDebugStringA(const char* text) noexcept;

inline constexpr char kDebugOutputVariable[] = "QDX_DEBUG_OUTPUT";

}  // namespace platform
