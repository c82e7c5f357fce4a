/*
 * Forwards to GetInvoker but returns the pointer by value, giving the caller its own share.
 */
#include "JavaScript/JavaScriptHost/VariableInvoker.h"

#include "JavaScript/JavaScriptHost/IScriptOperationInvoker.h"

namespace Corvane::Script {

std::shared_ptr<IScriptOperationInvoker> GetVariableInvoker(ScriptVariable& variable) {
    return variable.GetInvoker();
}

}  // namespace Corvane::Script
