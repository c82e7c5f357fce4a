/*
 * Gives the calling thread an ID and a description that may be longer than the kernel's thread
 * name. Setting a description stores a shortened UTF-8 form in the kernel and the full wide text
 * in a thread-local copy. Reading returns the full text only while the kernel name still matches
 * that copy, and otherwise the kernel name itself. QueryCurrentThreadInformation delivers the same
 * text as a record in a caller's buffer.
 */
#include "platform/core/Thread.h"

#include "platform/core/ErrnoCodes.h"
#include "platform/text/TextEncoding.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <new>
#include <pthread.h>
#include <unistd.h>

namespace platform {
namespace {

// The kernel keeps 15 bytes of a thread name plus its terminator.
constexpr std::size_t kKernelNameBytes = 15;

// The calling thread's full description and the kernel name it was cut to; kept only while set through us.
struct DescriptionCopy {
    bool set = false;
    std::wstring wide;
    std::string kernelName;
};
thread_local DescriptionCopy descriptionCopy;

std::string KernelNameFor(std::wstring_view description) {
    std::string name = WideToUtf8(description);
    if (name.size() > kKernelNameBytes) {
        std::size_t cut = kKernelNameBytes;
        // Never split a UTF-8 sequence: back up over continuation bytes to the start of the cut character.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        // Fourteen ASCII letters and a two-byte character make 16 bytes: byte 15 is a continuation
        // byte, so the cut moves to 14 and the whole character is dropped.
        name.resize(cut);
    }
    return name;
}

std::string KernelName() {
    char name[kKernelNameBytes + 1] = {};
    // An unreadable name counts as empty.
    if (::pthread_getname_np(::pthread_self(), name, sizeof(name)) != 0) return {};
    return name;
}

}  // namespace

std::uint32_t GetCurrentThreadId() noexcept { return static_cast<std::uint32_t>(::gettid()); }

const void* CurrentThreadBlock() noexcept { return reinterpret_cast<const void*>(::pthread_self()); }

HRESULT SetCurrentThreadDescription(const wchar_t* description) noexcept {
    if (description == nullptr) return E_POINTER;
    const std::size_t length = std::wcslen(description);
    if (length > kUnicodeStringMaxCharacters) return HResultFromNt(STATUS_INVALID_PARAMETER);
    // The new copy is built completely first, so running out of memory changes neither the kernel
    // name nor the old description.
    DescriptionCopy next;
    try {
        next.wide.assign(description, length);
        next.kernelName = KernelNameFor(next.wide);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    next.set = true;
    const int error = ::pthread_setname_np(::pthread_self(), next.kernelName.c_str());
    if (error != 0) {
        return HResultFromWin32(Win32ErrorFromErrno(error, {errno_meaning::kValueOutOfRange}));
    }
    // Swapped only after the kernel took the name, so the copy and the kernel name stay in step.
    // The swap itself needs no allocation that could fail.
    std::swap(descriptionCopy, next);
    return S_OK;
}

std::wstring GetCurrentThreadDescription() {
    const std::string kernelName = KernelName();
    // Someone may have renamed the thread behind our back (prctl); the kernel name is then the truth.
    if (descriptionCopy.set && descriptionCopy.kernelName == kernelName) return descriptionCopy.wide;
    return Utf8ToWide(kernelName);
}

NTSTATUS QueryCurrentThreadInformation(std::uint32_t informationClass, void* information, std::uint32_t length,
                                       std::uint32_t* returnLength) noexcept {
    if (informationClass != ThreadNameInformationClass) return STATUS_INVALID_INFO_CLASS;
    constexpr std::uint32_t kRecordBytes = sizeof(ThreadNameInformation);
    if (length < kRecordBytes) {
        // A buffer too short for the record is told only the record's size; the size with the name
        // comes from a call that has room for the record.
        if (returnLength != nullptr) *returnLength = kRecordBytes;
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (information == nullptr) return STATUS_INVALID_PARAMETER;
    std::wstring name;
    try {
        name = GetCurrentThreadDescription();
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    // The record's length fields have 16 bits and count bytes, so the name is limited before its
    // size is computed.
    if (name.size() > kUnicodeStringMaxCharacters) name.resize(kUnicodeStringMaxCharacters);
    const auto textBytes = static_cast<std::uint32_t>(name.size() * sizeof(wchar_t));
    const std::uint32_t needed = kRecordBytes + textBytes;
    // Set before the size check, so a caller refused for a small buffer learns how much to bring.
    // With 4-byte wide characters, a name of 5 needs the record plus 20 bytes.
    if (returnLength != nullptr) *returnLength = needed;
    if (length < needed) return STATUS_BUFFER_TOO_SMALL;
    auto* record = static_cast<ThreadNameInformation*>(information);
    // The text goes directly behind the record, and Buffer points there, so the record is usable
    // only while the caller's buffer stays in place.
    auto* text = reinterpret_cast<wchar_t*>(static_cast<unsigned char*>(information) + kRecordBytes);
    if (!name.empty()) std::memcpy(text, name.data(), textBytes);
    // Both lengths are the same, since no terminator is written after the text; a reader must go
    // by Length.
    record->ThreadName.Length = static_cast<std::uint16_t>(textBytes);
    record->ThreadName.MaximumLength = static_cast<std::uint16_t>(textBytes);
    record->ThreadName.Buffer = text;
    return STATUS_SUCCESS;
}

}  // namespace platform
