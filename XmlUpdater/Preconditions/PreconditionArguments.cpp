/*
 * Turns named attributes into expanded texts for the preconditions. The values are first all
 * copied out of the table, then expanded one by one, and each one that expands is written back if
 * the table has that attribute.
 */
#include "XmlUpdater/Preconditions/PreconditionArguments.h"

#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"

namespace XMLUpdater::v3 {

bool CPreconditionArguments::Read(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                  std::initializer_list<const wchar_t*> names, std::vector<std::wstring>& values,
                                  const wchar_t* function) {
    if (substitutor == nullptr) {
        XMLUPDATER_LOG(1, kPreconditionLogSource, function, L"invalid substitutor");
        return false;
    }
    values.clear();
    for (const wchar_t* name : names) {
        const auto found = attributes.find(name);
        // Looking up with find adds no entry for a missing name: the placeholder lives only in the
        // result vector, though it is passed to Substitute like the others.
        values.emplace_back(found != attributes.end() ? found->second : std::wstring(kUnknownValue));
    }
    bool expanded = true;
    std::size_t index = 0;
    for (const wchar_t* name : names) {
        std::wstring& value = values[index++];
        if (!substitutor->Substitute(value)) {
            // A failure is remembered rather than returned at once, so the names after it are
            // still expanded and written back.
            expanded = false;
            continue;
        }
        const auto found = attributes.find(name);
        if (found != attributes.end()) found->second = value;
    }
    if (!expanded) {
        XMLUPDATER_LOG(1, kPreconditionLogSource, function, L"Unable to substitute the arguments");
        return false;
    }
    return true;
}

}  // namespace XMLUpdater::v3
