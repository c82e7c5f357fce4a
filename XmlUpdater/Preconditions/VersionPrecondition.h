#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/IPrecondition.h"

namespace XMLUpdater::v3 {

// Type VER: Name and Value compared as dotted versions, segment by segment as numbers; a shorter version is
// filled with "0" segments. An unreadable segment makes the answer false whatever the operator.
class CVersionPrecondition : public IPrecondition, public CPreconditionFactorySupport<CVersionPrecondition> {
public:
    bool IsPreconditionSatisfied(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override;

    static bool CheckVersionImpl(const std::wstring& name, const std::wstring& compare, const std::wstring& value);
};

}  // namespace XMLUpdater::v3
