#pragma once

#include "HiveStore.h"
#include "KeyName.h"

#include "platform/registry/Registry.h"

#include <optional>
#include <vector>

namespace platform::registry {

// Where a predefined key lives: a hive's root, or a path in the machine hive (HKEY_CLASSES_ROOT,
// HKEY_CURRENT_CONFIG).
struct PredefinedTarget {
    HiveKind hive = HiveKind::Machine;
    std::vector<KeyName> path;
};

bool IsPredefinedKey(HKEY key) noexcept;
std::optional<PredefinedTarget> PredefinedTargetOf(HKEY key);

}  // namespace platform::registry
