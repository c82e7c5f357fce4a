#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"

namespace InstallCore {

// DELETEDIR: deletes the tree Dir now, or else at the next start (the pending-delete list). IgnoreError (true)
// decides the result when neither works.
class DeleteDirCommand : public XMLUpdater::v3::ICommand,
                        public XMLUpdater::v3::CCommandFactorySupport<DeleteDirCommand> {
public:
    bool Execute(XMLUpdater::v3::AttributeTable& attributes, XMLUpdater::v3::CSubstitutionManager* substitutor,
                 std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender> sender) override;
};

}  // namespace InstallCore
