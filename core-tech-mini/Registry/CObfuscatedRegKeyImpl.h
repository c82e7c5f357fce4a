#pragma once

#include "core-tech-mini/Registry/CRegKeyImpl.h"

namespace CoreTech_mini {

// Keeps every value scrambled in a REG_BINARY value of the same name; the typed operations see plain values.
// Text is kept as UTF-8 inside the scrambled record.
class CObfuscatedRegKeyImpl : public internal::CRegKeyImpl {
public:
    LSTATUS QueryValue(const wchar_t* name, DWORD* type, void* data, DWORD* bytes) override;
    LSTATUS SetValue(const wchar_t* name, DWORD type, const void* data, DWORD bytes) override;
};

}  // namespace CoreTech_mini
