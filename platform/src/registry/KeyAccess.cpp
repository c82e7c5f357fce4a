#include "KeyAccess.h"

#include <unistd.h>

namespace platform::registry {

RegistryStatus GrantKeyAccess(REGSAM requested, bool hiveWritable, REGSAM& granted) {
    REGSAM rights = requested & ~(KEY_WOW64_RES | kGenericAll | kGenericExecute | kGenericWrite | kGenericRead |
                                  kMaximumAllowed);
    if ((requested & kGenericRead) != 0) rights |= KEY_READ;
    if ((requested & kGenericExecute) != 0) rights |= KEY_EXECUTE;
    if ((requested & kGenericWrite) != 0) rights |= KEY_WRITE;
    if ((requested & kGenericAll) != 0) rights |= KEY_ALL_ACCESS;
    if ((requested & kMaximumAllowed) != 0) rights |= hiveWritable ? KEY_ALL_ACCESS : KEY_READ;

    if (!hiveWritable && (rights & kKeyWriteRights) != 0) return RegistryStatus::AccessDenied;
    if ((rights & kAccessSystemSecurity) != 0 && ::geteuid() != 0) return RegistryStatus::AccessDenied;
    granted = rights;
    return RegistryStatus::Success;
}

}  // namespace platform::registry
