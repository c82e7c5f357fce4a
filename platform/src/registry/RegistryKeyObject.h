#pragma once

#include "RegistryTypes.h"

#include "platform/Registry.h"

namespace platform {

// What an open key handle stands for. Owned by the handle table; never changed after it is made.
struct RegistryKeyObject {
    registry::KeyRef key;
    REGSAM access = 0;   // the rights granted when it was opened
    REGSAM view = 0;     // KEY_WOW64_32KEY, KEY_WOW64_64KEY or 0: the view paths relative to it are seen in
};

}  // namespace platform
