#pragma once

#include "platform/com/HResult.h"
#include "platform/native/NtStatus.h"
#include "platform/native/UnicodeString.h"

#include <cstdint>
#include <string>

// The calling thread's identity and description, the stand-ins for GetCurrentThreadId, SetThreadDescription and
// NtQueryInformationThread(ThreadNameInformation).
//
// A description is wide text of up to kUnicodeStringMaxCharacters characters. The kernel keeps only 15 bytes of a
// thread name (what ps, top and debuggers show), so the description's UTF-8 form is cut to 15 bytes at a character
// boundary for the kernel, and the whole wide text is kept in a per-thread copy. A query answers the copy while the
// kernel name still matches it, and otherwise the kernel name (a thread that was never described has the name it
// inherited, normally the program's).
namespace platform {

// The kernel's id of the calling thread (gettid).
std::uint32_t GetCurrentThreadId() noexcept;

// An address that identifies the calling thread while it lives (its thread control block), the counterpart of the
// thread environment block's address.
const void* CurrentThreadBlock() noexcept;

// Names the calling thread. Returns S_OK; E_POINTER for a null text; HResultFromNt(STATUS_INVALID_PARAMETER) for a
// text longer than kUnicodeStringMaxCharacters; E_OUTOFMEMORY when the copy cannot be made; HResultFromWin32 of the
// error when the kernel refuses the name.
HRESULT SetCurrentThreadDescription(const wchar_t* description) noexcept;

// The calling thread's description (see above). Throws std::bad_alloc only.
std::wstring GetCurrentThreadDescription();

// Information class of NtQueryInformationThread that returns the thread's name: a ThreadNameInformation record
// whose Buffer points at the text placed right behind the record in the caller's buffer.
inline constexpr std::uint32_t ThreadNameInformationClass = 38;
struct ThreadNameInformation {
    UnicodeString ThreadName;
};

// Queries information about the calling thread. Only ThreadNameInformationClass is answered:
// - STATUS_INVALID_INFO_CLASS for any other class;
// - STATUS_INFO_LENGTH_MISMATCH when length is below sizeof(ThreadNameInformation) (returnLength gets the needed
//   size when not null);
// - STATUS_BUFFER_TOO_SMALL when the record and the text do not fit (returnLength gets the needed size);
// - STATUS_SUCCESS with the record and the text in place (returnLength gets the bytes written).
// information must be suitably aligned for ThreadNameInformation.
NTSTATUS QueryCurrentThreadInformation(std::uint32_t informationClass, void* information, std::uint32_t length,
                                       std::uint32_t* returnLength) noexcept;

}  // namespace platform
