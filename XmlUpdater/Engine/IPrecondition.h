#pragma once

#include "XmlUpdater/Engine/AttributeTable.h"
#include "XmlUpdater/Engine/IEventSender.h"

#include <memory>

namespace XMLUpdater::v3 {

class CSubstitutionManager;

// One precondition type. The precondition manager passes an empty event sender.
class IPrecondition {
public:
    virtual bool IsPreconditionSatisfied(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                         std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) = 0;
    virtual ~IPrecondition() = default;
};

}  // namespace XMLUpdater::v3
