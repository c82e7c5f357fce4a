#pragma once

#include "JavaScript/JavaScriptHost/ScriptVariable.h"

#include <cstdint>
#include <memory>

namespace Corvane::Script {

class IScriptOperation;
class IScriptOperationDispatcher;

// Calls the methods of one target object, queued to its dispatcher or at once. The forms with an operation may
// run at once on the script thread; the forms without are always queued when there is a dispatcher.
class IScriptOperationInvoker {
public:
    virtual bool Invoke(const wchar_t* name, ScriptVariable a1, ScriptVariable a2, ScriptVariable a3,
                        std::shared_ptr<IScriptOperation>& op) = 0;
    virtual bool Invoke(const wchar_t* name, ScriptVariable a1, ScriptVariable a2,
                        std::shared_ptr<IScriptOperation>& op) = 0;
    virtual bool Invoke(const wchar_t* name, ScriptVariable a1, std::shared_ptr<IScriptOperation>& op) = 0;
    virtual bool Invoke(const wchar_t* name, std::shared_ptr<IScriptOperation>& op) = 0;
    virtual bool Invoke(const wchar_t* name, std::uint32_t argc, ScriptVariable* argv,
                        std::shared_ptr<IScriptOperation>& op) = 0;
    virtual bool Invoke(const wchar_t* name, ScriptVariable a1, ScriptVariable a2, ScriptVariable a3) = 0;
    virtual bool Invoke(const wchar_t* name, ScriptVariable a1, ScriptVariable a2) = 0;
    virtual bool Invoke(const wchar_t* name, ScriptVariable a1) = 0;
    virtual bool Invoke(const wchar_t* name) = 0;
    virtual bool Invoke(const wchar_t* name, std::uint32_t argc, ScriptVariable* argv) = 0;
    virtual void SetDispatcher(std::shared_ptr<IScriptOperationDispatcher> dispatcher) = 0;
    virtual std::shared_ptr<IScriptableObject> GetScriptableObject() = 0;
    // Calls the method and waits for it without a time limit: false when the call failed (as Invoke answers), else
    // `waited` is what Wait answered and `result` the method's result when that is kScriptOperationSucceeded.
    virtual bool InvokeAndWait(const wchar_t* name, std::uint32_t argc, ScriptVariable* argv, ScriptVariable& result,
                               std::uint32_t& waited);
    virtual ~IScriptOperationInvoker() = default;
};

}  // namespace Corvane::Script
