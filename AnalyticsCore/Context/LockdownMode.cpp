/*
 * Tells whether the machine is locked down by reading one registry value, with any failure
 * counting as no.
 */
#include "AnalyticsCore/Context/LockdownMode.h"

#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/machinefacts/MachineFacts.h"
#include "platform/registry/Registry.h"

namespace Corvane::Script {

bool IsLockdownSMode() {
    CoreTech_mini::CRegKey key;
    // KEY_WOW64_64KEY selects the 64-bit registry view, so 32-bit and 64-bit processes read the
    // same key.
    if (key.Open(platform::HKEY_LOCAL_MACHINE, platform::kMachineFactsKey,
                 platform::KEY_READ | platform::KEY_WOW64_64KEY) != platform::ERROR_SUCCESS) {
        return false;
    }
    platform::DWORD mode = 0;
    if (key.QueryDWORDValue(kLockdownModeValue, mode) != platform::ERROR_SUCCESS) return false;
    return mode == kLockdownModeS;
}

}  // namespace Corvane::Script
