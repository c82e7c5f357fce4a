/*
 * Keeps every result in one signed 32-bit number whose top bit marks failure, so a sign test is
 * enough to tell the outcome. The constants and both wrapping functions go through the same cast,
 * which lets wrapped system errors be compared directly with the named values.
 */
#pragma once

#include "platform/core/Win32Error.h"

// HRESULT values and the two wrapping rules of the Windows contract.
namespace platform {

// Keeps the bit pattern: 0x80004005 becomes -2147467259, the negative value that Failed looks for.
inline constexpr HRESULT MakeHResult(std::uint32_t value) noexcept { return static_cast<HRESULT>(value); }

inline constexpr HRESULT S_OK = 0;
// Positive, so it counts as success; testing for equality with S_OK would miss it.
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
inline constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
inline constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);
inline constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
inline constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005u);
inline constexpr HRESULT E_HANDLE = MakeHResult(0x80070006u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005u);
inline constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0u);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHResult(0x80080005u);
inline constexpr HRESULT RPC_E_TOO_LATE = MakeHResult(0x80010119u);
inline constexpr HRESULT RPC_E_DISCONNECTED = MakeHResult(0x80010108u);
inline constexpr HRESULT RPC_E_SERVER_UNAVAILABLE = MakeHResult(0x800706BAu);  // RPC_S_SERVER_UNAVAILABLE

inline constexpr std::uint32_t FACILITY_WIN32 = 7;
inline constexpr std::uint32_t FACILITY_NT_BIT = 0x10000000u;

// A Win32 error as an HRESULT (0x8007xxxx); values that already look like HRESULTs (or 0) pass unchanged.
inline constexpr HRESULT HResultFromWin32(std::uint32_t error) noexcept {
    // Win32 error 5 gives 0x80070005, equal to E_ACCESSDENIED. A positive success code does not
    // survive: S_FALSE (1) comes out as the failure 0x80070001. Bits above the low 16 of a
    // positive value are dropped.
    return static_cast<HRESULT>(error) <= 0 ? static_cast<HRESULT>(error)
                                            : MakeHResult((error & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}
// An NTSTATUS wrapped into an HRESULT by setting the NT bit.
inline constexpr HRESULT HResultFromNt(NTSTATUS status) noexcept {
    // 0xC0000005 becomes 0xD0000005 and stays negative, while status 0 becomes 0x10000000, which
    // Succeeded accepts though it differs from S_OK.
    return MakeHResult(static_cast<std::uint32_t>(status) | FACILITY_NT_BIT);
}
inline constexpr bool Succeeded(HRESULT hr) noexcept { return hr >= 0; }
inline constexpr bool Failed(HRESULT hr) noexcept { return hr < 0; }

}  // namespace platform
