/*
 * Lets a peer exchange values with an object by property name, Read and Write each carrying one
 * VARIANT.
 */
#pragma once

#include "platform/com/IUnknown.h"
#include "platform/com/Variant.h"

namespace platform {

// {55272A00-42CB-11CE-8135-00AA004BB851}
inline constexpr IID IID_IPropertyBag = {0x55272A00u, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};

// Declared only, since Read takes just a pointer to it.
struct IErrorLog;

// Named properties an object offers its peer.
struct IPropertyBag : IUnknown {
    virtual HRESULT Read(const wchar_t* name, VARIANT* value, IErrorLog* errorLog) = 0;
    virtual HRESULT Write(const wchar_t* name, VARIANT* value) = 0;

protected:
    ~IPropertyBag() = default;
};

}  // namespace platform
