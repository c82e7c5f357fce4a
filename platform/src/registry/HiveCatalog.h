#pragma once

#include "HiveStore.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::registry {

// The hives of this process. The file of a hive is worked out on every call (the machine root and the XDG folders
// come from the environment, so each test's root is honoured); the store of the current file is kept open, and a
// store for another file lives on only as long as handles into it do.
class HiveCatalog {
public:
    std::shared_ptr<HiveStore> Acquire(HiveKind kind);
    // Every store still in use.
    std::vector<std::shared_ptr<HiveStore>> LiveStores();


private:
    static constexpr int kKinds = 3;

    std::mutex mutex_;
    std::shared_ptr<HiveStore> current_[kKinds];
    std::vector<std::weak_ptr<HiveStore>> all_;
};

}  // namespace platform::registry
