#pragma once

#include "platform/registry/Registry.h"

#include <map>
#include <string>

namespace InstallCore {

// The predefined keys by their full names ("HKEY_LOCAL_MACHINE" ...), as the install engine's registry commands
// name their hive. Lookups are exact and case-sensitive; short forms such as "HKLM" are not in it.
const std::map<std::wstring, platform::HKEY>& RegistryRootKeys();

// The predefined key of that name, or null when the name is not in the table.
platform::HKEY FindRegistryRootKey(const std::wstring& name);

}  // namespace InstallCore
