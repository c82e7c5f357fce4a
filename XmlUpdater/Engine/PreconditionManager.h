#pragma once

#include "XmlUpdater/Engine/AttributeTable.h"
#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/IPrecondition.h"

#include <map>
#include <memory>
#include <string>

namespace XMLUpdater::v3 {

class CSubstitutionManager;

// The precondition table: type names (exact, case-sensitive) to their evaluators.
class CPreconditionManager {
public:
    // Registers the built-in preconditions.
    explicit CPreconditionManager(std::shared_ptr<CSubstitutionManager> substitutor);
    CPreconditionManager(const CPreconditionManager&) = delete;
    CPreconditionManager& operator=(const CPreconditionManager&) = delete;

    bool RegisterPrecondition(const wchar_t* name, std::unique_ptr<IPrecondition> precondition);
    bool RegisterPrecondition(const wchar_t* name, PreconditionFactory factory);

    // False for an unknown type (logged), else the precondition's answer as the test hook leaves it.
    bool IsPreconditionSatisfied(const std::wstring& type, AttributeTable& attributes);

private:
    std::shared_ptr<CSubstitutionManager> substitutor_;
    std::map<std::wstring, std::unique_ptr<IPrecondition>> preconditions_;
};

}  // namespace XMLUpdater::v3
