/*
 * Turns a call by name on one target object into either a direct run on the current thread or an
 * operation posted to the dispatcher. The Invoke overloads gather their arguments into an array
 * and end in Start, which makes that choice; InvokeAndWait makes its own, so that it can skip the
 * operation altogether. The dispatcher may be replaced at any time, so each call works on a copy
 * taken under the lock.
 */
#include "JavaScript/JavaScriptHost/CScriptOperationInvoker.h"

#include "JavaScript/JavaScriptHost/CScriptOperation.h"
#include "JavaScript/JavaScriptHost/IScriptOperation.h"
#include "JavaScript/JavaScriptHost/IScriptOperationDispatcher.h"

#include <array>

namespace Corvane::Script {

CScriptOperationInvoker::CScriptOperationInvoker(std::shared_ptr<IScriptableObject> target,
                                                 std::shared_ptr<IScriptOperationDispatcher> dispatcher)
    : target_(std::move(target)), dispatcher_(std::move(dispatcher)) {}

std::shared_ptr<IScriptOperationDispatcher> CScriptOperationInvoker::Dispatcher() {
    std::scoped_lock lock(mutex_);
    // Returning a shared copy keeps the dispatcher alive for the caller, even if SetDispatcher
    // replaces it meanwhile.
    return dispatcher_;
}

void CScriptOperationInvoker::SetDispatcher(std::shared_ptr<IScriptOperationDispatcher> dispatcher) {
    std::scoped_lock lock(mutex_);
    dispatcher_ = std::move(dispatcher);
}

// The return value depends on the path: a call run at once reports whether the method succeeded, a
// posted one only whether the dispatcher accepted it.
bool CScriptOperationInvoker::Start(const wchar_t* name, std::uint32_t argc, ScriptVariable* argv,
                                    std::shared_ptr<IScriptOperation>& op, bool mayRunAtOnce) {
    const std::shared_ptr<IScriptOperationDispatcher> dispatcher = Dispatcher();
    if (!dispatcher || (mayRunAtOnce && dispatcher->IsScriptThread())) {
        // It runs before this call returns: no copies of the name and arguments.
        auto operation = std::make_shared<CScriptOperation>(target_, name, argc, argv, dispatcher,
                                                            CScriptOperation::RunsAtOnce{});
        // The caller receives the operation before it runs, so it is available for Wait even when
        // Execute returns false.
        op = operation;
        return operation->Execute();
    }
    auto operation = std::make_shared<CScriptOperation>(target_, name, argc, argv, dispatcher);
    op = operation;
    // This operation owns copies of the name and arguments, because the caller's may be gone by
    // the time the script thread reaches it.
    return dispatcher->Post(std::move(operation));
}

bool CScriptOperationInvoker::Invoke(const wchar_t* name, std::uint32_t argc, ScriptVariable* argv,
                                     std::shared_ptr<IScriptOperation>& op) {
    return Start(name, argc, argv, op, true);
}

bool CScriptOperationInvoker::InvokeAndWait(const wchar_t* name, std::uint32_t argc, ScriptVariable* argv,
                                            ScriptVariable& result, std::uint32_t& waited) {
    const std::shared_ptr<IScriptOperationDispatcher> dispatcher = Dispatcher();
    if (dispatcher && !dispatcher->IsScriptThread()) {
        // Off the script thread the base class handles the call. On the script thread, waiting for
        // a queued operation would block the very loop that has to run it, hence the direct path
        // below.
        return IScriptOperationInvoker::InvokeAndWait(name, argc, argv, result, waited);
    }
    // What an operation run at once does, then what waiting on it gives.
    if (argv == nullptr) argc = 0;
    BindObjectArguments(argv, argc, dispatcher);
    ScriptVariable value;
    // The method writes to a local variable, so on failure both the caller's result and the waited
    // code stay untouched.
    if (!ExecuteScriptable(target_.get(), name != nullptr ? name : L"", value, argc, argv)) return false;
    if (value.type == ScriptVariableType_Object) {
        if (const auto& invoker = value.GetInvoker()) invoker->SetDispatcher(dispatcher);
    }
    result = value;  // a copy, as waiting gives: a text ends at its first NUL
    waited = kScriptOperationSucceeded;
    return true;
}

bool CScriptOperationInvoker::Invoke(const wchar_t* name, std::uint32_t argc, ScriptVariable* argv) {
    std::shared_ptr<IScriptOperation> op;
    // With no operation to hand back, the call is queued even on the script thread, so it runs
    // after the current one returns. Without a dispatcher it still runs at once.
    return Start(name, argc, argv, op, false);
}

bool CScriptOperationInvoker::Invoke(const wchar_t* name, ScriptVariable a1, ScriptVariable a2, ScriptVariable a3,
                                     std::shared_ptr<IScriptOperation>& op) {
    // The array lives only until this call returns. That is enough, since Start either finishes
    // the method first or copies the arguments.
    std::array<ScriptVariable, 3> args{std::move(a1), std::move(a2), std::move(a3)};
    return Invoke(name, 3, args.data(), op);
}

bool CScriptOperationInvoker::Invoke(const wchar_t* name, ScriptVariable a1, ScriptVariable a2,
                                     std::shared_ptr<IScriptOperation>& op) {
    std::array<ScriptVariable, 2> args{std::move(a1), std::move(a2)};
    return Invoke(name, 2, args.data(), op);
}

bool CScriptOperationInvoker::Invoke(const wchar_t* name, ScriptVariable a1, std::shared_ptr<IScriptOperation>& op) {
    return Invoke(name, 1, &a1, op);
}

bool CScriptOperationInvoker::Invoke(const wchar_t* name, std::shared_ptr<IScriptOperation>& op) {
    return Invoke(name, 0, nullptr, op);
}

bool CScriptOperationInvoker::Invoke(const wchar_t* name, ScriptVariable a1, ScriptVariable a2, ScriptVariable a3) {
    std::array<ScriptVariable, 3> args{std::move(a1), std::move(a2), std::move(a3)};
    // Goes to the overload without an operation, so on the script thread this call is deferred,
    // unlike its counterpart that returns one.
    return Invoke(name, 3, args.data());
}

bool CScriptOperationInvoker::Invoke(const wchar_t* name, ScriptVariable a1, ScriptVariable a2) {
    std::array<ScriptVariable, 2> args{std::move(a1), std::move(a2)};
    return Invoke(name, 2, args.data());
}

bool CScriptOperationInvoker::Invoke(const wchar_t* name, ScriptVariable a1) { return Invoke(name, 1, &a1); }

bool CScriptOperationInvoker::Invoke(const wchar_t* name) { return Invoke(name, 0, nullptr); }

}  // namespace Corvane::Script
