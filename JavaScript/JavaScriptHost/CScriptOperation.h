#pragma once

#include "JavaScript/JavaScriptHost/IScriptOperation.h"
#include "JavaScript/JavaScriptHost/ScriptVariable.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Corvane::Script {

class IScriptOperationDispatcher;

// Runs the target's method by name, as an operation runs it: false when it failed or threw (logged here).
bool ExecuteScriptable(IScriptableObject* target, const wchar_t* name, ScriptVariable& result, std::uint32_t argc,
                       ScriptVariable* argv);

// Binds the object arguments to `dispatcher`, so that calls the target makes back into them reach the same script
// thread (or, without one, run where they are made).
void BindObjectArguments(ScriptVariable* argv, std::uint32_t argc,
                         const std::shared_ptr<IScriptOperationDispatcher>& dispatcher);

// One call: copies of the name and arguments, the result the target writes, and a state waited on by any thread.
class CScriptOperation final : public IScriptOperation {
public:
    enum State : std::uint32_t { Queued = 0, Running = 1, Done = 2, Cancelled = 3 };

    // Object arguments are bound to `dispatcher`, so that calls the target makes back into them reach the same
    // script thread (or, without one, run where they are made).
    CScriptOperation(std::shared_ptr<IScriptableObject> target, const wchar_t* name, std::uint32_t argc,
                     const ScriptVariable* argv, const std::shared_ptr<IScriptOperationDispatcher>& dispatcher);
    // A call that runs at once, before the caller's name and arguments go: Execute uses them in place instead of
    // copies (the target sees the caller's variables).
    struct RunsAtOnce {};
    CScriptOperation(std::shared_ptr<IScriptableObject> target, const wchar_t* name, std::uint32_t argc,
                     ScriptVariable* argv, const std::shared_ptr<IScriptOperationDispatcher>& dispatcher, RunsAtOnce);
    ~CScriptOperation() override;

    bool Cancel() override;
    std::uint32_t Wait(std::uint32_t timeoutMilliseconds, ScriptVariable& result) override;
    bool Execute() override;
    std::shared_ptr<IScriptableObject> GetTarget() override { return target_; }

    std::uint32_t CurrentState() const noexcept { return state_.load(); }

private:
    std::shared_ptr<IScriptableObject> target_;

    std::wstring name_;
    std::vector<ScriptVariable> arguments_;
    // The caller's name and arguments, used in place during the one Execute of a call that runs at once.
    const wchar_t* borrowedName_ = nullptr;
    ScriptVariable* borrowedArguments_ = nullptr;
    std::uint32_t borrowedCount_ = 0;
    ScriptVariable result_;
    std::weak_ptr<IScriptOperationDispatcher> dispatcher_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<std::uint32_t> state_{Queued};
    bool failed_ = true;
};

}  // namespace Corvane::Script
