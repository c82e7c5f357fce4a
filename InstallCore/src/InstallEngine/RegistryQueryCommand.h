#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"
#include "platform/registry/Registry.h"

namespace InstallCore {

// REGISTRYQUERY: copies a REG_SZ or REG_DWORD value into the script variable named by `UpdaterVariable`. The
// registry view of the process's default; the 32-bit and 64-bit forms differ only in GetRegistryView.
class RegistryQueryCommand : public XMLUpdater::v3::ICommand,
                             public XMLUpdater::v3::CCommandFactorySupport<RegistryQueryCommand> {
public:
    bool Execute(XMLUpdater::v3::AttributeTable& attributes, XMLUpdater::v3::CSubstitutionManager* substitutor,
                 std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender> sender) override;

    // The view bits added to every access mask.
    virtual platform::REGSAM GetRegistryView() const { return 0; }
};

}  // namespace InstallCore
