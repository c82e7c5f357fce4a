#pragma once

#include "platform/Win32Error.h"

// HRESULT values and the two wrapping rules of the Windows contract.
namespace platform {

inline constexpr HRESULT MakeHResult(std::uint32_t value) noexcept { return static_cast<HRESULT>(value); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
inline constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
inline constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);

inline constexpr std::uint32_t FACILITY_WIN32 = 7;
inline constexpr std::uint32_t FACILITY_NT_BIT = 0x10000000u;

// A Win32 error as an HRESULT (0x8007xxxx); values that already look like HRESULTs (or 0) pass unchanged.
inline constexpr HRESULT HResultFromWin32(std::uint32_t error) noexcept {
    return static_cast<HRESULT>(error) <= 0 ? static_cast<HRESULT>(error)
                                            : MakeHResult((error & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}
// An NTSTATUS wrapped into an HRESULT by setting the NT bit.
inline constexpr HRESULT HResultFromNt(NTSTATUS status) noexcept {
    return MakeHResult(static_cast<std::uint32_t>(status) | FACILITY_NT_BIT);
}
inline constexpr bool Succeeded(HRESULT hr) noexcept { return hr >= 0; }
inline constexpr bool Failed(HRESULT hr) noexcept { return hr < 0; }

}  // namespace platform
