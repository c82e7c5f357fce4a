#include "KeyHandleTable.h"

#include <utility>

namespace platform::registry {

KeyHandleTable& KeyHandleTable::Instance() {
    static KeyHandleTable table;
    return table;
}

HKEY KeyHandleTable::Add(RegistryKeyObject object) {
    auto shared = std::make_shared<const RegistryKeyObject>(std::move(object));
    std::scoped_lock lock(mutex_);
    const std::uintptr_t value = next_;
    next_ += kHandleStep;
    objects_.emplace(value, std::move(shared));
    return reinterpret_cast<HKEY>(value);
}

std::shared_ptr<const RegistryKeyObject> KeyHandleTable::Find(HKEY handle) const {
    std::scoped_lock lock(mutex_);
    const auto found = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == objects_.end() ? nullptr : found->second;
}

bool KeyHandleTable::Remove(HKEY handle) {
    std::shared_ptr<const RegistryKeyObject> removed;
    {
        std::scoped_lock lock(mutex_);
        const auto found = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (found == objects_.end()) return false;
        removed = std::move(found->second);
        objects_.erase(found);
    }
    // The last reference to a hive may go with the object: its connection closes outside the table's lock.
    removed.reset();
    return true;
}

}  // namespace platform::registry
