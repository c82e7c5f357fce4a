/*
 * Maps type names to evaluators and answers whether a precondition holds. The constructor fills
 * the table with the built-ins, further types can be registered later, and each query runs the
 * evaluator first and then lets the hook replace its answer.
 */
#include "XmlUpdater/Engine/PreconditionManager.h"

#include "XmlUpdater/Engine/BuiltinRegistrations.h"
#include "XmlUpdater/Engine/Hound.h"
#include "XmlUpdater/Engine/RegistrationTable.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"

namespace XMLUpdater::v3 {
namespace {
constexpr const wchar_t* kSource = L"PreconditionManager";
constexpr const wchar_t* kRegisterFunction = L"XMLUpdater::v3::CPreconditionManager::RegisterPrecondition";
}  // namespace

CPreconditionManager::CPreconditionManager(std::shared_ptr<CSubstitutionManager> substitutor)
    : substitutor_(std::move(substitutor)) {
    RegisterBuiltinPreconditions(*this);
}

bool CPreconditionManager::RegisterPrecondition(const wchar_t* name, std::unique_ptr<IPrecondition> precondition) {
    return RegisterInTable(preconditions_, name, std::move(precondition), kSource, kRegisterFunction,
                           L"precondition already exists");
}

bool CPreconditionManager::RegisterPrecondition(const wchar_t* name, PreconditionFactory factory) {
    // The factory's product goes through the overload above, so both ways of registering share one
    // insertion path.
    return RegisterFromFactory(factory, kSource, kRegisterFunction, [&](std::unique_ptr<IPrecondition> precondition) {
        return RegisterPrecondition(name, std::move(precondition));
    });
}

bool CPreconditionManager::IsPreconditionSatisfied(const std::wstring& type, AttributeTable& attributes) {
    const auto found = preconditions_.find(type);
    // A name stored with a null evaluator is treated like an unknown one, which keeps the call
    // below from dereferencing null.
    if (found == preconditions_.end() || !found->second) {
        XMLUPDATER_LOG(1, kSource, L"XMLUpdater::v3::CPreconditionManager::IsPreconditionSatisfied",
                       L"precondition (%s) doesn't exist or is invalid", type.c_str());
        return false;
    }
    bool result = found->second->IsPreconditionSatisfied(attributes, substitutor_.get(), {});
    // Runs after the evaluator, so the hook sees the attributes as the evaluator left them.
    Hound::PreconditionResult(type, attributes, substitutor_.get(), result);
    return result;
}

}  // namespace XMLUpdater::v3
