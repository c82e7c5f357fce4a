#pragma once

#include "platform/registry/Registry.h"

#include <optional>
#include <string>

namespace Corvane::Script {

// A script's key path split into its root and subkey.
struct RegistryPath {
    platform::HKEY root;
    std::wstring subKey;
};

// The first component must be one of "HKLM", "HKCU", "HKU", "HKCR" (exact case); the subkey is the rest after its
// backslash. "HKLM" and "HKLM\" name the root itself. Anything else: nullopt.
std::optional<RegistryPath> ParseRegistryPath(const std::wstring& path);

}  // namespace Corvane::Script
