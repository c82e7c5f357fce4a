#include "InstallCore/src/DataModel/Manager.h"

namespace InstallCore::Internal {

Manager::~Manager() = default;

bool Manager::Initialize() {
    std::scoped_lock lock(managerMutex_);
    if (initialized_.load() || !OnInitialize()) return false;
    initialized_.store(true);
    return true;
}

bool Manager::Uninitialize() {
    std::scoped_lock lock(managerMutex_);
    if (!initialized_.load()) return false;
    OnUninitialize();
    initialized_.store(false);
    return true;
}

bool Manager::IsInitialized() const {
    return initialized_.load();
}

}  // namespace InstallCore::Internal
