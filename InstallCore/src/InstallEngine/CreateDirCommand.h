#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"

namespace InstallCore {

// CREATEDIR: makes DestDir with its missing parents. Every folder on the way is walked without following a link
// and must not be changeable by others (platform/filesystem/CheckedFolder.h).
class CreateDirCommand : public XMLUpdater::v3::ICommand,
                        public XMLUpdater::v3::CCommandFactorySupport<CreateDirCommand> {
public:
    bool Execute(XMLUpdater::v3::AttributeTable& attributes, XMLUpdater::v3::CSubstitutionManager* substitutor,
                 std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender> sender) override;
};

}  // namespace InstallCore
