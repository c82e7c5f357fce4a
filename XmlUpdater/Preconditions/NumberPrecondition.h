#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/IPrecondition.h"

namespace XMLUpdater::v3 {

// Type NUM: Name and Value compared as signed 64-bit decimal numbers ("EQ", "LT", "GT", "GE", "LE", "NEQ").
class CNumberPrecondition : public IPrecondition, public CPreconditionFactorySupport<CNumberPrecondition> {
public:
    bool IsPreconditionSatisfied(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override;

    // `error` is set (never cleared) when Name is "!UNKNOWN", a text is no number or out of range, or the
    // operator is unknown; the answer is then false.
    static bool CheckNumImpl(const std::wstring& name, const std::wstring& compare, const std::wstring& value,
                             bool& error);
};

}  // namespace XMLUpdater::v3
