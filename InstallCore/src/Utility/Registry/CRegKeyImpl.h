#pragma once

#include "InstallCore/src/Utility/Guid.h"
#include "core-tech-mini/Registry/CRegKeyImpl.h"

namespace InstallCore::internal {

// The registry work behind InstallCore::CRegKey is the same implementation CoreTech_mini's key objects stand on,
// so both key classes read, write and watch the store alike. Every typed read goes through QueryValue and every
// typed write through SetValue: a derived implementation that overrides those two changes how all values travel.
using CRegKeyImpl = CoreTech_mini::internal::CRegKeyImpl;

}  // namespace InstallCore::internal
