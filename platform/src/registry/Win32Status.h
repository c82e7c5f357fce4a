#pragma once

#include "RegistryStatus.h"

#include "platform/core/Win32Error.h"

namespace platform::registry {

// The Win32 code of a store status.
LSTATUS ToWin32(RegistryStatus status) noexcept;

}  // namespace platform::registry
