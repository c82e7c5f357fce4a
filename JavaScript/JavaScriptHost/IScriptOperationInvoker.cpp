/*
 * Makes a blocking call out of the Invoke form that hands back an operation, by waiting on that
 * operation without a time limit.
 */
#include "JavaScript/JavaScriptHost/IScriptOperationInvoker.h"

#include "JavaScript/JavaScriptHost/IScriptOperation.h"

namespace Corvane::Script {

bool IScriptOperationInvoker::InvokeAndWait(const wchar_t* name, std::uint32_t argc, ScriptVariable* argv,
                                            ScriptVariable& result, std::uint32_t& waited) {
    std::shared_ptr<IScriptOperation> operation;
    if (!Invoke(name, argc, argv, operation)) return false;
    // Invoke may succeed without giving an operation; that counts as failed and leaves `result` as
    // it was.
    waited = operation ? operation->Wait(0xFFFFFFFFu, result) : kScriptOperationFailed;
    return true;
}

}  // namespace Corvane::Script
