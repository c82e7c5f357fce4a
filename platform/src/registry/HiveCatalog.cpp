#include "HiveCatalog.h"

#include <algorithm>

namespace platform::registry {

std::shared_ptr<HiveStore> HiveCatalog::Acquire(HiveKind kind) {
    HiveLocation location = HiveLocation::Of(kind);
    const std::filesystem::path file = location.File();
    std::scoped_lock lock(mutex_);
    std::shared_ptr<HiveStore>& slot = current_[static_cast<int>(kind)];
    if (slot != nullptr && slot->File() == file && !slot->IsStale()) return slot;
    slot = std::make_shared<HiveStore>(kind, std::move(location));
    std::erase_if(all_, [](const std::weak_ptr<HiveStore>& store) { return store.expired(); });
    all_.push_back(slot);
    return slot;
}

std::vector<std::shared_ptr<HiveStore>> HiveCatalog::LiveStores() {
    std::vector<std::shared_ptr<HiveStore>> stores;
    {
        std::scoped_lock lock(mutex_);
        for (const auto& store : all_) {
            if (auto live = store.lock()) stores.push_back(std::move(live));
        }
    }
    return stores;
}

}  // namespace platform::registry
