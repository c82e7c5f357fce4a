#pragma once

#include "platform/com/ComActivation.h"
#include "platform/com/IUnknown.h"
#include "platform/com/Variant.h"

#include <cstdint>

// The management-query interfaces, answered in process from the machine's own files (see WmiProvider.h).
namespace platform {

inline constexpr HRESULT WBEM_S_FALSE = 1;
inline constexpr HRESULT WBEM_E_NOT_FOUND = MakeHResult(0x80041002u);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = MakeHResult(0x8004100Eu);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = MakeHResult(0x80041010u);
inline constexpr HRESULT WBEM_E_INVALID_OPERATION = MakeHResult(0x80041016u);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = MakeHResult(0x80041017u);
inline constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = MakeHResult(0x80041018u);
inline constexpr std::int32_t WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
inline constexpr std::int32_t WBEM_FLAG_FORWARD_ONLY = 0x20;
inline constexpr std::int32_t WBEM_INFINITE = -1;

// {4590F811-1D3A-11D0-891F-00AA004B2E24}
inline constexpr CLSID CLSID_WbemLocator = {0x4590F811u, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
// {DC12A687-737F-11CF-884D-00AA004B2E24}
inline constexpr IID IID_IWbemLocator = {0xDC12A687u, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

struct IWbemClassObject : IUnknown {
    // The property's value (copied into `value`); WBEM_E_NOT_FOUND for a name the class does not have.
    virtual HRESULT Get(const wchar_t* name, std::int32_t flags, VARIANT* value, std::int32_t* type,
                        std::int32_t* flavor) = 0;

protected:
    ~IWbemClassObject() = default;
};

struct IEnumWbemClassObject : IUnknown {
    // Forward-only enumerators: always WBEM_E_INVALID_OPERATION.
    virtual HRESULT Reset() = 0;
    // S_OK with `count` objects, WBEM_S_FALSE with fewer (none after the last).
    virtual HRESULT Next(std::int32_t timeout, std::uint32_t count, IWbemClassObject** objects,
                         std::uint32_t* returned) = 0;

protected:
    ~IEnumWbemClassObject() = default;
};

struct IWbemServices : IUnknown {
    virtual HRESULT ExecQuery(const wchar_t* language, const wchar_t* query, std::int32_t flags, void* context,
                              IEnumWbemClassObject** result) = 0;

protected:
    ~IWbemServices() = default;
};

struct IWbemLocator : IUnknown {
    virtual HRESULT ConnectServer(const wchar_t* nameSpace, const wchar_t* user, const wchar_t* password,
                                  const wchar_t* locale, std::int32_t flags, const wchar_t* authority, void* context,
                                  IWbemServices** services) = 0;

protected:
    ~IWbemLocator() = default;
};

// The locator is a built-in in-process class of CoCreateInstance (ComActivation.h); this makes one.
HRESULT CreateWbemLocator(REFIID iid, void** object) noexcept;
// Calls are made in process: any blanket is accepted and nothing changes.
HRESULT CoSetProxyBlanket(IUnknown* proxy, std::uint32_t authnService, std::uint32_t authzService,
                          const wchar_t* serverPrincipal, std::uint32_t authnLevel, std::uint32_t impLevel,
                          void* identity, std::uint32_t capabilities) noexcept;

}  // namespace platform
