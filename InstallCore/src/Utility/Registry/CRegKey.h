#pragma once

#include "InstallCore/src/Utility/Registry/CRegKeyImpl.h"
#include "InstallCore/src/Utility/Registry/RegistryRootKeys.h"
#include "core-tech-mini/Registry/CRegKey.h"

namespace InstallCore {

// The framework's registry key object: holds at most one open key and forwards every call unchanged to its
// shared implementation, exactly as CoreTech_mini's key object does. The key is closed when the object is
// destroyed; two objects sharing one implementation share one key, and the first one destroyed closes it for
// both. Results are Win32 error codes; nothing throws.
class CRegKey : public CoreTech_mini::CRegKey {
public:
    // An empty implementation makes the object create its own.
    using CoreTech_mini::CRegKey::CRegKey;

    // For callers that are done with the key before the object goes; harmless when no key is held.
    LSTATUS Close();
};

}  // namespace InstallCore
