/*
 * Carries one method call on a target object from the thread that asks for it to the thread that
 * runs it, and the outcome back. Execute claims the operation by moving it from Queued to Running,
 * calls the target and publishes Done, while Wait blocks until the state is Done or Cancelled. The
 * state changes that end a wait are made under the mutex, so no waiter misses a wake-up. Objects
 * among the arguments and in the result are bound to the dispatcher on the way through.
 */
#include "JavaScript/JavaScriptHost/CScriptOperation.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/IScriptOperationDispatcher.h"
#include "JavaScript/JavaScriptHost/IScriptOperationInvoker.h"
#include "JavaScript/JavaScriptHost/IScriptableObject.h"

#include <chrono>
#include <stdexcept>

namespace Corvane::Script {

void BindObjectArguments(ScriptVariable* argv, std::uint32_t argc,
                         const std::shared_ptr<IScriptOperationDispatcher>& dispatcher) {
    for (std::uint32_t i = 0; i < argc; ++i) {
        ScriptVariable& argument = argv[i];
        if (argument.type != ScriptVariableType_Object) continue;
        if (const auto& invoker = argument.GetInvoker()) invoker->SetDispatcher(dispatcher);
    }
}

bool ExecuteScriptable(IScriptableObject* target, const wchar_t* name, ScriptVariable& result, std::uint32_t argc,
                       ScriptVariable* argv) {
    const int count = static_cast<int>(argc);
    if (target == nullptr) {
        CORE_LOG(4, L"Scriptable Execute(%ls) with %d parameters failed: object is null", name, count);
        return false;
    }
    try {
        // With no arguments the target gets a null array, whatever pointer the caller passed.
        return target->Execute(name, result, argc, argc > 0 ? argv : nullptr);
    } catch (const std::runtime_error& error) {
        CORE_LOG(6, L"Execute(%ls) with %d parameters failed: exception is: %hs", name, count, error.what());
    } catch (...) {
        // Exceptions not derived from std::runtime_error end here, std::logic_error for instance,
        // and are logged without their text.
        CORE_LOG(4, L"Execute(%ls) with %d parameters failed: unspecified exception was caught", name, count);
    }
    return false;
}

CScriptOperation::CScriptOperation(std::shared_ptr<IScriptableObject> target, const wchar_t* name,
                                   std::uint32_t argc, const ScriptVariable* argv,
                                   const std::shared_ptr<IScriptOperationDispatcher>& dispatcher)
    : target_(std::move(target)), name_(name != nullptr ? name : L""), dispatcher_(dispatcher) {
    // A null array means no arguments, even if argc is 3.
    if (argv != nullptr) arguments_.assign(argv, argv + argc);
    BindObjectArguments(arguments_.data(), static_cast<std::uint32_t>(arguments_.size()), dispatcher);
}

CScriptOperation::CScriptOperation(std::shared_ptr<IScriptableObject> target, const wchar_t* name,
                                   std::uint32_t argc, ScriptVariable* argv,
                                   const std::shared_ptr<IScriptOperationDispatcher>& dispatcher, RunsAtOnce)
    : target_(std::move(target)),
      borrowedName_(name != nullptr ? name : L""),
      borrowedArguments_(argv),
      borrowedCount_(argv != nullptr ? argc : 0),
      dispatcher_(dispatcher) {
    BindObjectArguments(borrowedArguments_, borrowedCount_, dispatcher);
}


CScriptOperation::~CScriptOperation() {
    std::scoped_lock lock(mutex_);
    state_ = Cancelled;
    changed_.notify_all();
}

bool CScriptOperation::Cancel() {
    {
        std::scoped_lock lock(mutex_);
        // A target already running is not interrupted. Its Execute later finds Cancelled instead
        // of Running and drops the outcome.
        state_ = Cancelled;
    }
    changed_.notify_all();
    return true;
}

bool CScriptOperation::Execute() {
    std::uint32_t expected = Queued;
    // Only one caller can take the operation out of Queued, so the target runs at most once, and
    // not at all after a cancel.
    if (!state_.compare_exchange_strong(expected, Running)) return false;
    const bool borrowed = borrowedName_ != nullptr;
    const wchar_t* name = borrowed ? borrowedName_ : name_.c_str();
    const auto argc = borrowed ? borrowedCount_ : static_cast<std::uint32_t>(arguments_.size());
    ScriptVariable* argv = borrowed ? borrowedArguments_ : (arguments_.empty() ? nullptr : arguments_.data());
    // The caller's variables are used only now.
    borrowedName_ = nullptr;
    borrowedArguments_ = nullptr;
    borrowedCount_ = 0;
    const bool failed = !ExecuteScriptable(target_.get(), name, result_, argc, argv);
    bool done = false;
    {
        std::scoped_lock lock(mutex_);
        failed_ = failed;
        // The first exchange succeeded and left Queued in this variable, so it must be set again.
        // The failure flag is stored before Done, under the same lock, so a waiter that sees Done
        // also sees the right flag.
        expected = Running;
        done = state_.compare_exchange_strong(expected, Done);
    }
    if (!done) return false;  // cancelled while it ran: the outcome is not reported
    changed_.notify_all();
    return !failed;
}

std::uint32_t CScriptOperation::Wait(std::uint32_t timeoutMilliseconds, ScriptVariable& result) {
    std::unique_lock lock(mutex_);
    const auto pending = [this] { return state_ == Queued || state_ == Running; };
    // The largest 32-bit value waits without limit; 0 only polls, giving the timed-out code if the
    // call is still pending.
    if (timeoutMilliseconds == 0xFFFFFFFFu) {
        changed_.wait(lock, [&] { return !pending(); });
    } else {
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), [&] { return !pending(); });
    }
    switch (state_.load()) {
        case Done:
            if (failed_) return kScriptOperationFailed;
            // The result is written only on success, and it is copied, so a second Wait can read
            // it again.
            result = result_;
            if (result.type == ScriptVariableType_Object) {
                // If the dispatcher is gone, lock() gives null and calls on the returned object
                // run on the calling thread.
                if (const auto& invoker = result.GetInvoker()) invoker->SetDispatcher(dispatcher_.lock());
            }
            return kScriptOperationSucceeded;
        case Cancelled: return kScriptOperationCancelled;
        default: return kScriptOperationTimedOut;
    }
}

}  // namespace Corvane::Script
