/*
 * Checks a date from the script against a reference that moves with the current day.
 * IsPreconditionSatisfied reads the attributes and has the substitution manager expand today's
 * date, then CheckDateDelatImpl parses both dates, shifts today by the day count and compares.
 * Date parsing is shared with CDatePrecondition, so both preconditions accept the same spelling. A
 * failed step is logged and counts as not satisfied.
 */
#include "XmlUpdater/Preconditions/DateDeltaPrecondition.h"

#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/Preconditions/DatePrecondition.h"
#include "XmlUpdater/Preconditions/PreconditionArguments.h"

#include <stdexcept>
#include <string>

namespace XMLUpdater::v3 {

bool CDateDeltaPrecondition::IsPreconditionSatisfied(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                                     std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) {
    constexpr const wchar_t* kFunction = L"XMLUpdater::v3::CDateDeltaPrecondition::IsPreconditionSatisfied";
    std::vector<std::wstring> values;
    if (!CPreconditionArguments::Read(attributes, substitutor, {L"Name", L"Compare", L"Value"}, values, kFunction)) {
        return false;
    }
    std::wstring today = L"[DATE:TODAY]";
    // Substitute replaces the token within the string itself. The manager is dereferenced here, so
    // this precondition cannot be run without one.
    if (!substitutor->Substitute(today)) {
        XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"Unable to substitute the arguments");
        return false;
    }
    return CheckDateDelatImpl(values[0], values[1], values[2], today);
}

// Gets today as text instead of asking a clock, so its result depends on the arguments alone and
// any reference day can be passed in.
bool CDateDeltaPrecondition::CheckDateDelatImpl(const std::wstring& name, const std::wstring& compare,
                                                const std::wstring& value, const std::wstring& today) {
    constexpr const wchar_t* kFunction = L"XMLUpdater::v3::CDateDeltaPrecondition::CheckDateDelatImpl";
    OleDate date;
    OleDate reference;
    // Fails only when three numbers cannot be read. An impossible date still parses and is dealt
    // with by the comparisons below.
    if (!CDatePrecondition::ParseDate(name, date)) {
        XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"failed to parse date from name: %s", name.c_str());
        return false;
    }
    if (!CDatePrecondition::ParseDate(today, reference)) {
        XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"failed to parse date from value: %s", value.c_str());
        return false;
    }
    int days = 0;
    try {
        // A negative count reaches into the past. Text after the number is ignored, so "7 days"
        // counts as 7.
        days = std::stoi(value);
    } catch (const std::out_of_range&) {
        XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"Unable to convert %s to integers, out of range",
                       value.c_str());
        return false;
    } catch (...) {
        XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"Unable to convert %s to integers", value.c_str());
        return false;
    }
    // Only the reference moves. If today is the 10th and Value is -3, it becomes the 7th, so a
    // Name on the 5th satisfies LT and one on the 8th satisfies GT.
    reference = reference.AddDays(days);
    if (compare == L"EQ") return date.IsEqualTo(reference);
    if (compare == L"LT") return date.IsEarlierThan(reference);
    if (compare == L"GT") return date.IsLaterThan(reference);
    // Spelled as two positive tests instead of "not earlier", which would hold for an invalid
    // date; NEQ is the one operator that an invalid date satisfies.
    if (compare == L"GE") return date.IsLaterThan(reference) || date.IsEqualTo(reference);
    if (compare == L"LE") return date.IsEarlierThan(reference) || date.IsEqualTo(reference);
    if (compare == L"NEQ") return !date.IsEqualTo(reference);
    XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"Unknown comparison operator: %s", compare.c_str());
    return false;
}

}  // namespace XMLUpdater::v3
