#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/HResult.h"

#include <cstdint>

// The tagged value of OLE Automation, with the types this system passes: numbers, booleans, text and interfaces.
namespace platform {

struct IUnknown;
struct IDispatch;

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_R8 = 5;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_ERROR = 10;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI8 = 21;
inline constexpr VARTYPE VT_INT = 22;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct VARIANT {
    VARTYPE vt = VT_EMPTY;
    std::uint16_t wReserved1 = 0;
    std::uint16_t wReserved2 = 0;
    std::uint16_t wReserved3 = 0;
    union {
        std::int16_t iVal;
        std::int32_t lVal;
        std::int32_t intVal;
        std::uint32_t ulVal;
        std::int64_t llVal;
        std::uint64_t ullVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        HRESULT scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
    };

    VARIANT() noexcept : ullVal(0) {}
};

// Sets the value to VT_EMPTY without looking at what it held.
void VariantInit(VARIANT* value) noexcept;
// Frees what the value owns (its BSTR, its interface reference) and leaves it VT_EMPTY. E_INVALIDARG for null,
// DISP_E_BADVARTYPE for a type outside the list above (the value is then left as it was).
HRESULT VariantClear(VARIANT* value) noexcept;
// Clears target, then makes it a deep copy of source (a new BSTR, one more interface reference). E_OUTOFMEMORY
// when the text cannot be copied (target is then VT_EMPTY); DISP_E_BADVARTYPE for an unknown source type.
HRESULT VariantCopy(VARIANT* target, const VARIANT* source) noexcept;
// Whether the type is one of the list above.
bool IsKnownVariantType(VARTYPE type) noexcept;

}  // namespace platform
