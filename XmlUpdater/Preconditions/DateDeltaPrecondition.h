#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/IPrecondition.h"

namespace XMLUpdater::v3 {

// Type DATE_DELTA: Name, a year-month-day date, compared with today plus Value days (today as [DATE:TODAY]
// expands through the substitution manager).
class CDateDeltaPrecondition : public IPrecondition, public CPreconditionFactorySupport<CDateDeltaPrecondition> {
public:
    bool IsPreconditionSatisfied(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override;

    static bool CheckDateDelatImpl(const std::wstring& name, const std::wstring& compare, const std::wstring& value,
                                   const std::wstring& today);
};

}  // namespace XMLUpdater::v3
