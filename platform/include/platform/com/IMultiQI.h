#pragma once

#include "platform/com/IUnknown.h"

#include <cstdint>

namespace platform {

// {00000020-0000-0000-C000-000000000046}
inline constexpr IID IID_IMultiQI = {0x00000020u, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// Marker interfaces without methods of their own: an object that may be called from any thread, and one whose
// peers may drop it quickly when the connection ends.
// {94EA2B94-E9CC-49E0-C0FF-EE64CA8F5B90}
inline constexpr IID IID_IAgileObject = {0x94EA2B94u, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};
// {00000040-0000-0000-C000-000000000046}
inline constexpr IID IID_IFastRundown = {0x00000040u, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct MULTI_QI {
    const IID* pIID = nullptr;
    IUnknown* pItf = nullptr;
    HRESULT hr = S_OK;
};

// Several interfaces of one object in one call.
struct IMultiQI : IUnknown {
    virtual HRESULT QueryMultipleInterfaces(std::uint32_t count, MULTI_QI* entries) = 0;

protected:
    ~IMultiQI() = default;
};

}  // namespace platform
