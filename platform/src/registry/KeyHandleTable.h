#pragma once

#include "RegistryKeyObject.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform::registry {

// The open key handles of this process. A handle value is a serial number, never an address and never reused,
// so a stale, doubled or made-up handle is simply unknown and can never reach another caller's key.
class KeyHandleTable {
public:
    static KeyHandleTable& Instance();

    HKEY Add(RegistryKeyObject object);
    // The object behind a handle, or null for an unknown one. The object stays valid while it is held, even if
    // another thread closes the handle meanwhile.
    std::shared_ptr<const RegistryKeyObject> Find(HKEY handle) const;
    bool Remove(HKEY handle);

private:
    static constexpr std::uintptr_t kFirstHandle = 0x1000;
    static constexpr std::uintptr_t kHandleStep = 4;

    mutable std::mutex mutex_;
    std::unordered_map<std::uintptr_t, std::shared_ptr<const RegistryKeyObject>> objects_;
    std::uintptr_t next_ = kFirstHandle;
};

}  // namespace platform::registry
