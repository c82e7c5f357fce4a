#include "QDXInstaller/src/Flows/ComponentManager.h"

namespace Installer {

ComponentManager::ComponentManager(InstallCore::ResourceManager& resources, InstallCore::SettingManager& settings,
                                   InstallCore::EventManager& events)
    : resources_(resources), settings_(settings), events_(events) {}

ComponentManager::~ComponentManager() = default;

std::shared_ptr<OSCheck> ComponentManager::CreateOSCheck() {
    return std::make_shared<OSCheck>(settings_);
}

std::shared_ptr<OverInstallCheck> ComponentManager::CreateOverInstallCheck() {
    return std::make_shared<OverInstallCheck>();
}

std::shared_ptr<CompetitorCheck> ComponentManager::CreateCompetitorCheck() {
    return std::make_shared<CompetitorCheck>(resources_);
}

std::shared_ptr<InternalProductCheck> ComponentManager::CreateInternalProductCheck() {
    return std::make_shared<InternalProductCheck>(resources_, settings_);
}

std::shared_ptr<InstallCore::UpdateCheck> ComponentManager::CreateUpdateCheck() {
    return std::make_shared<InstallCore::UpdateCheck>();
}

std::shared_ptr<InstallCore::InstallEngine> ComponentManager::CreateInstallEngine(
    std::shared_ptr<InstallCore::InstallEngineNotify> sink) {
    return std::make_shared<InstallCore::InstallEngine>(std::move(sink), nullptr);
}

std::shared_ptr<SecureFolder> ComponentManager::CreateSecureFolder() {
    return std::make_shared<SecureFolder>();
}

std::shared_ptr<SettingStorage> ComponentManager::CreateSettingStorage() {
    return std::make_shared<SettingStorage>();
}

std::shared_ptr<RoostClient> ComponentManager::CreateRoostClient() {
    return std::make_shared<RoostClient>();
}

}  // namespace Installer
