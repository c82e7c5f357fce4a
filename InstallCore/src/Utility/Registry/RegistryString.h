#pragma once

#include "InstallCore/src/Utility/Registry/CRegKey.h"

#include <cstddef>
#include <string>

namespace InstallCore {

// The longest string value, in characters, that the readers below accept.
inline constexpr std::size_t kMaxRegistryStringLength = 4096;

// Reads a REG_SZ or REG_EXPAND_SZ value (not expanded) of the open key. The buffer starts at initialSize
// characters and grows by initialSize while the value does not fit, up to kMaxRegistryStringLength. On success the
// text is replaced by the value up to its first NUL (it stays as it was when initialSize is 0); on failure the text
// is unchanged, the failure is logged at verbose level and the result is false.
bool ReadRegistryString(CRegKey& key, const wchar_t* valueName, std::size_t initialSize, std::wstring& text);

// The text ReadRegistryString reads, or an empty text on any failure.
std::wstring GetRegistryStringValue(CRegKey& key, const wchar_t* valueName, std::size_t initialSize);

}  // namespace InstallCore
