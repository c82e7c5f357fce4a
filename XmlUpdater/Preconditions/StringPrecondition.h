#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/IPrecondition.h"

namespace XMLUpdater::v3 {

// Type STR: Name and Value compared as texts ("EQ", "NEQ", case-sensitive) or Value searched in Name as a regular
// expression with case ignored ("RE").
class CStringPrecondition : public IPrecondition, public CPreconditionFactorySupport<CStringPrecondition> {
public:
    bool IsPreconditionSatisfied(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override;

    static bool CheckStringImpl(const std::wstring& name, const std::wstring& compare, const std::wstring& value);
};

}  // namespace XMLUpdater::v3
