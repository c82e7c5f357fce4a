#pragma once

#include "XmlUpdater/Engine/AttributeTable.h"
#include "XmlUpdater/Engine/IEventSender.h"

#include <memory>

namespace XMLUpdater::v3 {

class CSubstitutionManager;

// One script command. The substitution manager may be null (every command checks it first); the event sender
// may be empty.
class ICommand {
public:
    virtual bool Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                         std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) = 0;
    virtual ~ICommand() = default;
};

}  // namespace XMLUpdater::v3
