#pragma once

#include "JavaScript/JavaScriptHost/IScriptOperationInvoker.h"

#include <memory>
#include <mutex>

namespace Corvane::Script {

// The invoker of one target object. Without a dispatcher every call runs on the calling thread.
class CScriptOperationInvoker final : public IScriptOperationInvoker {
public:
    CScriptOperationInvoker(std::shared_ptr<IScriptableObject> target,
                            std::shared_ptr<IScriptOperationDispatcher> dispatcher);

    bool Invoke(const wchar_t* name, ScriptVariable a1, ScriptVariable a2, ScriptVariable a3,
                std::shared_ptr<IScriptOperation>& op) override;
    bool Invoke(const wchar_t* name, ScriptVariable a1, ScriptVariable a2,
                std::shared_ptr<IScriptOperation>& op) override;
    bool Invoke(const wchar_t* name, ScriptVariable a1, std::shared_ptr<IScriptOperation>& op) override;
    bool Invoke(const wchar_t* name, std::shared_ptr<IScriptOperation>& op) override;
    bool Invoke(const wchar_t* name, std::uint32_t argc, ScriptVariable* argv,
                std::shared_ptr<IScriptOperation>& op) override;
    bool Invoke(const wchar_t* name, ScriptVariable a1, ScriptVariable a2, ScriptVariable a3) override;
    bool Invoke(const wchar_t* name, ScriptVariable a1, ScriptVariable a2) override;
    bool Invoke(const wchar_t* name, ScriptVariable a1) override;
    bool Invoke(const wchar_t* name) override;
    bool Invoke(const wchar_t* name, std::uint32_t argc, ScriptVariable* argv) override;
    void SetDispatcher(std::shared_ptr<IScriptOperationDispatcher> dispatcher) override;
    std::shared_ptr<IScriptableObject> GetScriptableObject() override { return target_; }
    // On the script thread (or without a dispatcher) the method runs in place, with no operation to wait on.
    bool InvokeAndWait(const wchar_t* name, std::uint32_t argc, ScriptVariable* argv, ScriptVariable& result,
                       std::uint32_t& waited) override;

private:
    bool Start(const wchar_t* name, std::uint32_t argc, ScriptVariable* argv, std::shared_ptr<IScriptOperation>& op,
               bool mayRunAtOnce);
    std::shared_ptr<IScriptOperationDispatcher> Dispatcher();

    std::shared_ptr<IScriptableObject> target_;
    // Copies of one object value share this invoker across threads: the dispatcher is read and replaced under a
    // lock.
    std::mutex mutex_;
    std::shared_ptr<IScriptOperationDispatcher> dispatcher_;
};

}  // namespace Corvane::Script
