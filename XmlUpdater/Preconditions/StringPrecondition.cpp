/*
 * Decides whether a text condition holds between two attributes. The expanded texts from Read go
 * to CheckStringImpl, which compares them directly as wide strings or converts both to UTF-8 and
 * hands them to the regular-expression search. There is no error flag: a bad operator, a failed
 * conversion and a plain mismatch all come back as false.
 */
#include "XmlUpdater/Preconditions/StringPrecondition.h"

#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/Preconditions/PreconditionArguments.h"
#include "XmlUpdater/Preconditions/RegEx.h"

#include "platform/text/TextEncoding.h"

namespace XMLUpdater::v3 {

bool CStringPrecondition::IsPreconditionSatisfied(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                                  std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) {
    std::vector<std::wstring> values;
    if (!CPreconditionArguments::Read(attributes, substitutor, {L"Name", L"Compare", L"Value"}, values,
                                      L"XMLUpdater::v3::CStringPrecondition::IsPreconditionSatisfied")) {
        return false;
    }
    return CheckStringImpl(values[0], values[1], values[2]);
}

bool CStringPrecondition::CheckStringImpl(const std::wstring& name, const std::wstring& compare,
                                          const std::wstring& value) {
    constexpr const wchar_t* kFunction = L"XMLUpdater::v3::CStringPrecondition::CheckStringImpl";
    // The marker for a missing attribute gets no special treatment here: a Name of "!UNKNOWN" is
    // unequal to "abc", so NEQ is then true, whereas the numeric check refuses that marker.
    if (compare == L"EQ") return name == value;
    if (compare == L"NEQ") return name != value;
    if (compare == L"RE") {
        std::string text;
        std::string pattern;
        try {
            // Name is the text searched and Value is the pattern, so swapping the two changes the
            // answer.
            text = platform::WideToUtf8(name);
            pattern = platform::WideToUtf8(value);
        } catch (...) {
            XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"Unable to convert %s and %s to ascii strings",
                           name.c_str(), value.c_str());
            return false;
        }
        return NSRegEx::DoesMatch(text, pattern);
    }
    // Operators are matched exactly, so a lower-case "eq" ends up here too.
    XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"Invalid comparison operator: %s", compare.c_str());
    return false;
}

}  // namespace XMLUpdater::v3
