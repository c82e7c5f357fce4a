#pragma once

#include "InstallCore/include/InstallEngine/InstallEngine.h"
#include "InstallCore/src/DataModel/EventManager.h"
#include "InstallCore/src/DataModel/ResourceManager.h"
#include "InstallCore/src/DataModel/SettingManager.h"
#include "InstallCore/src/UpdateCheck/UpdateCheck.h"
#include "QDXInstaller/src/Flows/CompetitorCheck.h"
#include "QDXInstaller/src/Common/RoostClient.h"
#include "QDXInstaller/src/Flows/InternalProductCheck.h"
#include "QDXInstaller/src/Flows/OSCheck.h"
#include "QDXInstaller/src/Flows/OverInstallCheck.h"
#include "QDXInstaller/src/Flows/SecureFolder.h"
#include "QDXInstaller/src/Flows/SettingStorage.h"

#include <memory>

namespace Installer {

// Makes every component of a flow that touches the system, a new independent object per call. Tests replace
// single factories to reach failures the machine cannot be made to show.
class ComponentManager {
public:
    ComponentManager(InstallCore::ResourceManager& resources, InstallCore::SettingManager& settings,
                     InstallCore::EventManager& events);
    ComponentManager(const ComponentManager&) = delete;
    ComponentManager& operator=(const ComponentManager&) = delete;
    virtual ~ComponentManager();

    virtual std::shared_ptr<OSCheck> CreateOSCheck();
    virtual std::shared_ptr<OverInstallCheck> CreateOverInstallCheck();
    virtual std::shared_ptr<CompetitorCheck> CreateCompetitorCheck();
    virtual std::shared_ptr<InternalProductCheck> CreateInternalProductCheck();
    virtual std::shared_ptr<InstallCore::UpdateCheck> CreateUpdateCheck();
    // The engine reports to `sink` and makes its own script engine.
    virtual std::shared_ptr<InstallCore::InstallEngine> CreateInstallEngine(
        std::shared_ptr<InstallCore::InstallEngineNotify> sink);
    virtual std::shared_ptr<SecureFolder> CreateSecureFolder();
    virtual std::shared_ptr<SettingStorage> CreateSettingStorage();
    virtual std::shared_ptr<RoostClient> CreateRoostClient();

protected:
    InstallCore::ResourceManager& resources_;
    InstallCore::SettingManager& settings_;
    InstallCore::EventManager& events_;
};

}  // namespace Installer
