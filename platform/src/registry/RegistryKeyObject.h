#pragma once

#include "EnumerationCursor.h"
#include "RegistryTypes.h"

#include "platform/registry/Registry.h"

#include <utility>

namespace platform {

// What an open key handle stands for. Owned by the handle table; never changed after it is made, but for where
// its enumerations stopped.
struct RegistryKeyObject {
    RegistryKeyObject(registry::KeyRef keyRef, REGSAM granted, REGSAM keyView)
        : self{std::move(keyRef), {}, false, false}, access(granted), view(keyView) {}

    registry::KeyLocator self;   // the key itself, with nothing below it: what calls through the handle work on
    REGSAM access = 0;   // the rights granted when it was opened
    REGSAM view = 0;     // KEY_WOW64_32KEY, KEY_WOW64_64KEY or 0: the view paths relative to it are seen in
    mutable registry::EnumerationCursor subkeys;
    mutable registry::EnumerationCursor values;
};

}  // namespace platform
