#pragma once

#include "JavaScript/JavaScriptHost/ScriptVariable.h"

#include <string>

namespace Orlix::Analytics {

// Small conversions between script values and the analytics classes' plain types.
void SetBoolResult(Corvane::Script::ScriptVariable& result, bool value);
// The text of a string value (empty for a null string).
std::wstring StringOf(const Corvane::Script::ScriptVariable& value);

}  // namespace Orlix::Analytics
