/*
 * Expands a name and a value from the script and gives them to the telemetry sender as a custom
 * dimension. Without a sender it reports success before looking at anything else, so even missing
 * attributes pass unnoticed then.
 */
#include "XmlUpdater/Commands/SetCustomDimensionCommand.h"

#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"

namespace XMLUpdater::v3 {
namespace {
constexpr const wchar_t* kSource = L"SetCustomDimensionCommand";
constexpr const wchar_t* kFunction = L"XMLUpdater::v3::CSetCustomDimensionCommand::Execute";
}  // namespace

bool CSetCustomDimensionCommand::Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                         std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) {
    if (!sender) {
        XMLUPDATER_LOG(3, kSource, kFunction, L"Encountered SET_CD, but no event reporter was defined");
        return true;
    }
    if (substitutor == nullptr) {
        XMLUPDATER_LOG(1, kSource, kFunction, L"invalid substitutor");
        return false;
    }
    auto name = attributes.find(L"FullName");
    // Name is consulted only when FullName is absent; a FullName that is present but empty still
    // wins.
    if (name == attributes.end()) name = attributes.find(L"Name");
    const auto value = attributes.find(L"Value");
    if (name == attributes.end() || value == attributes.end()) {
        XMLUPDATER_LOG(1, kSource, kFunction, L"Unable to read name or value attribute of SET_CD command");
        return false;
    }
    if (!substitutor->Substitute(name->second) || !substitutor->Substitute(value->second)) {
        XMLUPDATER_LOG(1, kSource, kFunction, L"Unable to substitute variables for the SET_CD command");
        return false;
    }
    // The sender's answer becomes the command's result, so a refused dimension fails the command,
    // unlike SEND_EVENT, which returns true after sending.
    return sender->SetCustomDimension(name->second.c_str(), value->second.c_str());
}

}  // namespace XMLUpdater::v3
