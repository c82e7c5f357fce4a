#pragma once

#include "JavaScript/JavaScriptHost/ScriptVariable.h"

#include <memory>
#include <string>

namespace Corvane::Script {
class IScriptableObject;
}

namespace Orlix::Analytics {

// Script values the engine hands to the script thread.
Corvane::Script::ScriptVariable TextValue(const std::wstring& text);
Corvane::Script::ScriptVariable FlagValue(bool flag);
Corvane::Script::ScriptVariable NumberValue(std::int32_t number);
Corvane::Script::ScriptVariable ObjectValueOf(std::shared_ptr<Corvane::Script::IScriptableObject> object);

}  // namespace Orlix::Analytics
