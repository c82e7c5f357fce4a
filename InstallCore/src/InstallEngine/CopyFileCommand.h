#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"

namespace InstallCore {

// COPYFILE: copies SourceFile to DestFile (into it when it is a folder) without replacing anything; DeleteFile
// removes the source afterwards.
class CopyFileCommand : public XMLUpdater::v3::ICommand,
                        public XMLUpdater::v3::CCommandFactorySupport<CopyFileCommand> {
public:
    bool Execute(XMLUpdater::v3::AttributeTable& attributes, XMLUpdater::v3::CSubstitutionManager* substitutor,
                 std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender> sender) override;
};

}  // namespace InstallCore
