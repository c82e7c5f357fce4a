/*
 * Decides whether a numeric condition holds between two attributes of a precondition. Read fetches
 * and expands Name, Compare and Value in that order, and the three texts then go to CheckNumImpl,
 * which converts both sides and applies the operator. CheckNumImpl is static and keeps no state,
 * so the version comparison also calls it for single segments and relies on its error flag to tell
 * a failed comparison from an unreadable one.
 */
#include "XmlUpdater/Preconditions/NumberPrecondition.h"

#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/Preconditions/PreconditionArguments.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace XMLUpdater::v3 {

bool CNumberPrecondition::IsPreconditionSatisfied(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                                  std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) {
    std::vector<std::wstring> values;
    if (!CPreconditionArguments::Read(attributes, substitutor, {L"Name", L"Compare", L"Value"}, values,
                                      L"XMLUpdater::v3::CNumberPrecondition::IsPreconditionSatisfied")) {
        return false;
    }
    // The flag is dropped here because an error already comes back as false.
    bool error = false;
    return CheckNumImpl(values[0], values[1], values[2], error);
}

bool CNumberPrecondition::CheckNumImpl(const std::wstring& name, const std::wstring& compare,
                                       const std::wstring& value, bool& error) {
    constexpr const wchar_t* kFunction = L"XMLUpdater::v3::CNumberPrecondition::CheckNumImpl";
    // Only Name is tested for the marker: the same text in Value reaches std::stoll, which throws,
    // and is then logged at level 1 instead of 3.
    if (name == kUnknownValue) {
        XMLUPDATER_LOG(3, kPreconditionLogSource, kFunction,
                       L"Unable to convert %s and %s to integers since the key does not exist", name.c_str(),
                       value.c_str());
        error = true;
        return false;
    }
    std::int64_t left = 0;
    std::int64_t right = 0;
    try {
        // std::stoll skips leading white space and stops at the first character that is no digit,
        // so "12abc" reads as 12, while "abc" and an empty text throw.
        left = std::stoll(name);
        right = std::stoll(value);
    } catch (const std::out_of_range&) {
        XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"Unable to convert %s and %s to integers, out of range",
                       name.c_str(), value.c_str());
        error = true;
        return false;
    } catch (...) {
        XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"Unable to convert %s and %s to integers",
                       name.c_str(), value.c_str());
        error = true;
        return false;
    }
    if (compare == L"EQ") return left == right;
    if (compare == L"LT") return left < right;
    if (compare == L"GT") return left > right;
    if (compare == L"GE") return left >= right;
    if (compare == L"LE") return left <= right;
    if (compare == L"NEQ") return left != right;
    XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"Unknown comparison operator: %s", compare.c_str());
    error = true;
    return false;
}

}  // namespace XMLUpdater::v3
