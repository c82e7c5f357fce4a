#pragma once

#include "XmlUpdater/Engine/AttributeTable.h"
#include "platform/registry/Registry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The shared body of the registry-writing commands: read and expand Key, Type, Value and Name, convert the value
// by type, create the key when missing and write the value.
namespace XMLUpdater::v3 {

class CSubstitutionManager;

inline constexpr platform::REGSAM kRegistryCommandAccess = platform::KEY_ALL_ACCESS;
inline constexpr platform::REGSAM kSetReg32Access = platform::KEY_ALL_ACCESS | platform::KEY_WOW64_32KEY;
inline constexpr platform::REGSAM kSetReg64Access = platform::KEY_ALL_ACCESS | platform::KEY_WOW64_64KEY;

bool ParseAndExecute(platform::REGSAM access, AttributeTable& attributes, CSubstitutionManager* substitutor);

bool SetRegistryKey(const std::wstring& value, const std::wstring& key, const std::wstring& name,
                    const std::wstring& type, bool isVolatile, platform::REGSAM access, platform::HKEY hive);

// The predefined key a `hive` attribute names (exact upper-case names); anything else is HKEY_LOCAL_MACHINE.
platform::HKEY HiveFromName(const std::wstring& name);

// The C library's unsigned reading at the given width: leading white space and a sign, digits up to the first
// other character, a minus wraps around; no digit, or a number beyond the width, gives nothing.
std::optional<std::uint64_t> ReadUnsignedDecimal(const std::wstring& text, unsigned bits);

// Hexadecimal digit pairs, high digit first; an odd last digit is the high half of the last byte.
std::optional<std::vector<std::uint8_t>> ReadHexBytes(const std::wstring& text);

}  // namespace XMLUpdater::v3
