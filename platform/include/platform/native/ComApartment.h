#pragma once

#include "platform/com/HResult.h"

#include <cstdint>

// The calling thread's COM apartment, reduced to what callers observe: its mode and how often it was entered.
// Objects do not belong to apartments here: calls reach them on whatever thread makes them (see ComActivation.h).
namespace platform {

inline constexpr std::uint32_t COINIT_MULTITHREADED = 0x0;
inline constexpr std::uint32_t COINIT_APARTMENTTHREADED = 0x2;
inline constexpr std::uint32_t COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr HRESULT RPC_E_CHANGED_MODE = MakeHResult(0x80010106u);

// S_OK on first entry, S_FALSE when the thread is already in an apartment of that mode, RPC_E_CHANGED_MODE when
// it is in the other mode (the count is then unchanged).
HRESULT CoInitializeEx(void* reserved, std::uint32_t coInit) noexcept;
// Leaves one successful entry; the apartment ends with the last.
void CoUninitialize() noexcept;
// How many entries the calling thread holds (0: none).
std::uint32_t ComApartmentDepth() noexcept;

inline constexpr std::int32_t APTTYPE_STA = 0;
inline constexpr std::int32_t APTTYPE_MTA = 1;
inline constexpr std::int32_t APTTYPEQUALIFIER_NONE = 0;
inline constexpr HRESULT CO_E_NOTINITIALIZED_APARTMENT = MakeHResult(0x800401F0u);

// The calling thread's apartment kind; CO_E_NOTINITIALIZED when it is in none.
HRESULT CoGetApartmentType(std::int32_t* type, std::int32_t* qualifier) noexcept;

}  // namespace platform
