/*
 * Passes a script's event to the telemetry sender. With both ec and ea present, the event
 * attributes are expanded in the table and handed over as pointers into it; otherwise a legacy
 * form that carries just Name is tried. Without a sender the command succeeds and does nothing,
 * whereas a failed variable expansion fails it before anything is sent.
 */
#include "XmlUpdater/Commands/SendEventCommand.h"

#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"

#include <array>

namespace XMLUpdater::v3 {
namespace {
constexpr const wchar_t* kSource = L"SendEventCommand";
constexpr const wchar_t* kFunction = L"XMLUpdater::v3::CSendEventCommand::Execute";
constexpr const wchar_t* kDefaultLabel = L"default";

// The value of an optional attribute as a pointer into the table (null when absent).
const wchar_t* Optional(const AttributeTable& attributes, const wchar_t* name) {
    const auto found = attributes.find(name);
    return found == attributes.end() ? nullptr : found->second.c_str();
}
}  // namespace

bool CSendEventCommand::Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) {
    // Tested ahead of the substitutor, so a run without telemetry succeeds even when the
    // substitutor is null.
    if (!sender) {
        XMLUPDATER_LOG(3, kSource, kFunction, L"Encountered SEND_EVENT, but no event reporter was defined");
        return true;
    }
    if (substitutor == nullptr) {
        XMLUPDATER_LOG(1, kSource, kFunction, L"invalid substitutor");
        return false;
    }
    const auto category = attributes.find(L"ec");
    const auto action = attributes.find(L"ea");
    // One of the pair is not enough: ec without ea also lands here, and its ec is ignored. With no
    // Name either, the problem is logged but the command still returns true, so the malformed
    // event does not count as a failure.
    if (category == attributes.end() || action == attributes.end()) {
        const auto name = attributes.find(L"Name");
        if (name == attributes.end()) {
            XMLUPDATER_LOG(1, kSource, kFunction, L"Invalid arguments passed to SEND_EVENT command");
            return true;
        }
        XMLUPDATER_LOG(3, kSource, kFunction, L"Unexpected call to legacy SEND_EVENT command");
        if (!substitutor->Substitute(name->second)) {
            XMLUPDATER_LOG(1, kSource, kFunction, L"Unable to substitute variables for the SEND_EVENT command");
            return false;
        }
        // The legacy name travels in the action position under the fixed category "Invalid", with
        // the remaining fields null.
        sender->SendEvent(L"Invalid", name->second.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return true;
    }
    static constexpr std::array<const wchar_t*, 8> kExpanded = {L"ec", L"ea", L"el", L"r1",
                                                                L"r2", L"r3", L"r4", L"r5"};
    // All expansion must finish before the c_str() pointers below are taken, since changing a
    // string can move its buffer and leave an earlier pointer dangling. Absent attributes are
    // skipped.
    for (const wchar_t* name : kExpanded) {
        const auto found = attributes.find(name);
        if (found != attributes.end() && !substitutor->Substitute(found->second)) {
            XMLUPDATER_LOG(1, kSource, kFunction, L"Unable to substitute variables for the SEND_EVENT command");
            return false;
        }
    }
    // Only an absent label becomes "default"; one that is present but empty is sent empty. Absent
    // r1 to r5 are passed as null.
    const wchar_t* label = Optional(attributes, L"el");
    sender->SendEvent(category->second.c_str(), action->second.c_str(), label != nullptr ? label : kDefaultLabel,
                      Optional(attributes, L"r1"), Optional(attributes, L"r2"), Optional(attributes, L"r3"),
                      Optional(attributes, L"r4"), Optional(attributes, L"r5"));
    return true;
}

}  // namespace XMLUpdater::v3
