#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"

namespace XMLUpdater::v3 {

// REGISTRY: writes one value (Key, Type, Value, Name, Volatile, hive) in the process's default view.
class CRegistryCommand : public ICommand, public CCommandFactorySupport<CRegistryCommand> {
public:
    bool Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override;
};

}  // namespace XMLUpdater::v3
