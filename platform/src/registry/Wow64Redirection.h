#pragma once

#include "KeyName.h"

#include <optional>
#include <vector>

namespace platform::registry {

// The 32-bit view of the machine hive: SOFTWARE and everything below it live under SOFTWARE\WOW6432Node.
// Returns the redirected path of a machine-hive path (components from the hive root), or nothing when the path
// is the same in both views (outside SOFTWARE, or already below WOW6432Node).
std::optional<std::vector<KeyName>> RedirectTo32BitView(const std::vector<KeyName>& machinePath);

}  // namespace platform::registry
