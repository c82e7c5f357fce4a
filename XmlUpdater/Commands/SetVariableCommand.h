#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"

namespace XMLUpdater::v3 {

// SETVAR: sets the variable named by Key to Value (both expanded).
class CSetVariableCommand : public ICommand, public CCommandFactorySupport<CSetVariableCommand> {
public:
    bool Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override;
};

}  // namespace XMLUpdater::v3
