/*
 * Declares a command that plugs into the engine through ICommand::Execute and hands its own type
 * to the factory support template.
 */
#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"

namespace XMLUpdater::v3 {

// SETREG32: REGISTRY in the 32-bit view.
class CSetReg32Command : public ICommand, public CCommandFactorySupport<CSetReg32Command> {
public:
    bool Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override;
};

}  // namespace XMLUpdater::v3
