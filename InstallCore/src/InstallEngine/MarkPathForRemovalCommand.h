#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"

namespace InstallCore {

// MARKPATHFORREMOVAL: adds Path (with Recursive its files first, then the folder) to the pending-delete list.
class MarkPathForRemovalCommand : public XMLUpdater::v3::ICommand,
                        public XMLUpdater::v3::CCommandFactorySupport<MarkPathForRemovalCommand> {
public:
    bool Execute(XMLUpdater::v3::AttributeTable& attributes, XMLUpdater::v3::CSubstitutionManager* substitutor,
                 std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender> sender) override;
};

}  // namespace InstallCore
