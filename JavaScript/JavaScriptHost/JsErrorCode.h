#pragma once

#include "platform/script_engines/JsRT.h"

namespace Corvane::Script {

// Result codes of the JsRT engine API, with the engine's numbers (the engine module's own type).
using platform::JsErrorCode;
using enum platform::JsErrorCode;

// The fixed English text of a result code, for log lines (wide) and thrown texts (narrow).
const wchar_t* GetJsErrorDescription(JsErrorCode code) noexcept;
const char* JsErrorCodeText(JsErrorCode code) noexcept;

}  // namespace Corvane::Script
