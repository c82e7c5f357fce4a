#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"

namespace XMLUpdater::v3 {

// SET_CD: hands a custom dimension (FullName, else Name, and Value) to the event sender.
class CSetCustomDimensionCommand : public ICommand, public CCommandFactorySupport<CSetCustomDimensionCommand> {
public:
    bool Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override;
};

}  // namespace XMLUpdater::v3
