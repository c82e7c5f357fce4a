#pragma once

#include "InstallCore/src/Utility/JSONParser.h"

#include <string>
#include <vector>

namespace InstallCore {

// The text of a page-function call on the pipe: {"function": name, "params": [text, ...]}, serialised compactly.
// "params" appears with the first argument, so a call without arguments has "function" only.
class ScriptCommandPayload : public JSONParser {
public:
    ScriptCommandPayload() = default;
    ScriptCommandPayload(const std::wstring& function, const wchar_t* const* arguments, unsigned count);

    // The function name; empty, with a logged line, when the member is missing.
    std::wstring GetFunctionName() const;
    // The arguments; empty, with a logged line, when the member is missing or not an array of strings.
    std::vector<std::wstring> GetParameters() const;
};

}  // namespace InstallCore
