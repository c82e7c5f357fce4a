/*
 * Declares a command that plugs into the engine through ICommand::Execute and hands its own type
 * to the factory support template.
 */
#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"

namespace XMLUpdater::v3 {

// SETREG64: REGISTRY in the 64-bit view.
class CSetReg64Command : public ICommand, public CCommandFactorySupport<CSetReg64Command> {
public:
    bool Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override;
};

}  // namespace XMLUpdater::v3
