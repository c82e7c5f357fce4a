#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"

namespace InstallCore {

// COPYDIR: copies the tree (or with Recursive="FALSE" the top-level files) of Source into Dest without replacing
// anything; DeleteSource removes what was copied from.
class CopyDirCommand : public XMLUpdater::v3::ICommand,
                        public XMLUpdater::v3::CCommandFactorySupport<CopyDirCommand> {
public:
    bool Execute(XMLUpdater::v3::AttributeTable& attributes, XMLUpdater::v3::CSubstitutionManager* substitutor,
                 std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender> sender) override;
};

}  // namespace InstallCore
