#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"

namespace XMLUpdater::v3 {

// SEND_EVENT: hands an event (ec, ea, el, r1 to r5; or the legacy Name) to the event sender.
class CSendEventCommand : public ICommand, public CCommandFactorySupport<CSendEventCommand> {
public:
    bool Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override;
};

}  // namespace XMLUpdater::v3
