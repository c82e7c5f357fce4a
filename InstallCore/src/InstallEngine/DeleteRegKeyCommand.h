#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"
#include "platform/registry/Registry.h"

namespace InstallCore {

// DELETEREGKEY: deletes a registry key with all its subkeys; failures are ignored unless `IgnoreError` says
// otherwise. The 32-bit and 64-bit forms differ only in GetRegistryView.
class DeleteRegKeyCommand : public XMLUpdater::v3::ICommand,
                            public XMLUpdater::v3::CCommandFactorySupport<DeleteRegKeyCommand> {
public:
    bool Execute(XMLUpdater::v3::AttributeTable& attributes, XMLUpdater::v3::CSubstitutionManager* substitutor,
                 std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender> sender) override;

    // The view bits added to every access mask.
    virtual platform::REGSAM GetRegistryView() const { return 0; }
};

}  // namespace InstallCore
