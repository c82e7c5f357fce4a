#pragma once

#include "JavaScript/JavaScriptHost/ScriptVariable.h"

#include <memory>

namespace Corvane::Script {

class IScriptOperationInvoker;

// The invoker of an object value, made on first use and shared by the value's copies; empty for other values.
std::shared_ptr<IScriptOperationInvoker> GetVariableInvoker(ScriptVariable& variable);

}  // namespace Corvane::Script
