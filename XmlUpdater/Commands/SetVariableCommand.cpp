/*
 * Checks a command's two attributes, expands both through the substitution manager and then stores
 * the result there as a variable. Each failed check is logged and ends the command with false
 * before anything is stored.
 */
#include "XmlUpdater/Commands/SetVariableCommand.h"

#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"

namespace XMLUpdater::v3 {
namespace {
constexpr const wchar_t* kSource = L"SetVariableCommand";
constexpr const wchar_t* kFunction = L"XMLUpdater::v3::CSetVariableCommand::Execute";
}  // namespace

bool CSetVariableCommand::Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                  std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) {
    if (substitutor == nullptr) {
        XMLUPDATER_LOG(1, kSource, kFunction, L"invalid substitutor");
        return false;
    }
    const auto key = attributes.find(L"Key");
    const auto value = attributes.find(L"Value");
    if (key == attributes.end() || value == attributes.end()) {
        XMLUPDATER_LOG(1, kSource, kFunction, L"Unable to read key or value attribute of SETVAR command");
        return false;
    }
    // The name is expanded too, so it can itself be built from variables. Value is not expanded
    // when Key fails, and SetVariable is reached only after both succeed.
    if (!substitutor->Substitute(key->second) || !substitutor->Substitute(value->second)) {
        XMLUPDATER_LOG(1, kSource, kFunction, L"Unable to substitute variables for the SETVAR command");
        return false;
    }
    substitutor->SetVariable(key->second, value->second);
    return true;
}

}  // namespace XMLUpdater::v3
