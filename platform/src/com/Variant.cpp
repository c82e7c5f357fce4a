/*
 * Initializes, clears and copies VARIANTs of a fixed set of types, which excludes arrays and
 * by-reference values. Strings are duplicated, while interface pointers are shared by reference
 * count. Clearing and copying refuse an unknown type before they change anything, because they
 * could not tell what it owns.
 */
#include "platform/com/Variant.h"

#include "platform/com/IDispatch.h"
#include "platform/com/IUnknown.h"

namespace platform {

bool IsKnownVariantType(VARTYPE type) noexcept {
    switch (type) {
        case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R8: case VT_BSTR: case VT_DISPATCH:
        case VT_ERROR: case VT_BOOL: case VT_UNKNOWN: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT:
            return true;
        default:
            return false;
    }
}

void VariantInit(VARIANT* value) noexcept {
    if (value == nullptr) return;
    value->vt = VT_EMPTY;
    value->wReserved1 = value->wReserved2 = value->wReserved3 = 0;
    value->ullVal = 0;
}

// The VARIANT must have been initialized, as its type decides what is freed. Afterwards it is
// VT_EMPTY, so a second clear does nothing.
HRESULT VariantClear(VARIANT* value) noexcept {
    if (value == nullptr) return E_INVALIDARG;
    if (!IsKnownVariantType(value->vt)) return DISP_E_BADVARTYPE;
    switch (value->vt) {
        case VT_BSTR:
            SysFreeString(value->bstrVal);
            break;
        case VT_UNKNOWN:
            if (value->punkVal != nullptr) value->punkVal->Release();
            break;
        case VT_DISPATCH:
            if (value->pdispVal != nullptr) value->pdispVal->Release();
            break;
        default:
            break;
    }
    VariantInit(value);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* target, const VARIANT* source) noexcept {
    if (target == nullptr || source == nullptr) return E_INVALIDARG;
    if (!IsKnownVariantType(source->vt)) return DISP_E_BADVARTYPE;
    // This check must precede the clear, which would otherwise free the source as well.
    if (target == source) return S_OK;
    const HRESULT cleared = VariantClear(target);
    if (Failed(cleared)) return cleared;
    VARIANT copy = *source;
    switch (source->vt) {
        case VT_BSTR:
            if (source->bstrVal != nullptr) {
                // Copying by byte length keeps embedded null characters and odd lengths. If
                // allocation fails, the target stays VT_EMPTY, since it is assigned only at the
                // end.
                copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(source->bstrVal),
                                                     SysStringByteLen(source->bstrVal));
                if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
            }
            break;
        case VT_UNKNOWN:
            if (copy.punkVal != nullptr) copy.punkVal->AddRef();
            break;
        case VT_DISPATCH:
            if (copy.pdispVal != nullptr) copy.pdispVal->AddRef();
            break;
        default:
            break;
    }
    *target = copy;
    return S_OK;
}

}  // namespace platform
