#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/IPrecondition.h"
#include "XmlUpdater/Substitutions/OleDate.h"

namespace XMLUpdater::v3 {

// Type DATE: Name and Value read as year-month-day dates and compared chronologically. Only valid dates are
// equal or ordered; "NEQ" holds whenever either date is invalid.
class CDatePrecondition : public IPrecondition, public CPreconditionFactorySupport<CDatePrecondition> {
public:
    bool IsPreconditionSatisfied(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override;

    static bool CheckDateImpl(const std::wstring& name, const std::wstring& compare, const std::wstring& value);

    // Three decimal numbers separated by "-" (the scanning format "%d-%d-%d"), as a date at 00:00 that may be
    // invalid. False when the text does not yield three numbers.
    static bool ParseDate(const std::wstring& text, OleDate& date);
};

}  // namespace XMLUpdater::v3
