#pragma once

#include "XmlUpdater/Engine/AttributeTable.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace XMLUpdater::v3 {

class CSubstitutionManager;

// Source text that the preconditions give the engine log.
inline constexpr const wchar_t* kPreconditionLogSource = L"Preconditions";

// The common start of every precondition: checks the substitution manager, reads the named attributes (a missing
// one reads "!UNKNOWN") and expands each in the order given. Attributes present in the table are expanded in
// place, so later readers of the table see the expanded text.
class CPreconditionArguments {
public:
    // False, with the log line, when there is no manager or an expansion fails.
    static bool Read(AttributeTable& attributes, CSubstitutionManager* substitutor,
                     std::initializer_list<const wchar_t*> names, std::vector<std::wstring>& values,
                     const wchar_t* function);
};

}  // namespace XMLUpdater::v3
