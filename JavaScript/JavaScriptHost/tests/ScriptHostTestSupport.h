/*
 * Supplies the values, the call target and the loop thread that the script host tests share. A
 * test hands a RecordingObject and a DispatcherThread's dispatcher to an invoker, starts the loop,
 * waits for calls or operations and then reads what was recorded. The call list is guarded by a
 * mutex because the loop and the test thread both use it. The loop's thread id and result are
 * plain fields, so they are read only after a recorded call or a join has ordered the two threads.
 */
#pragma once

#include "JavaScript/JavaScriptHost/CScriptOperationDispatcher.h"
#include "JavaScript/JavaScriptHost/IScriptableObject.h"
#include "JavaScript/JavaScriptHost/ScriptVariable.h"
#include "platform/core/Thread.h"
#include "platform/filelock/FileLock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Corvane::Script::testing {

inline ScriptVariable StringValue(const std::wstring& text) {
    ScriptVariable value;
    // The length is passed explicitly, so a NUL inside the text is stored too: L"a\0b" built with
    // length 3 stays three characters.
    value.value.bstrVal = platform::SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()));
    value.type = ScriptVariableType_String;
    return value;
}

inline ScriptVariable IntValue(std::int32_t number) {
    ScriptVariable value;
    value.value.intVal = number;
    value.type = ScriptVariableType_Int;
    return value;
}

inline ScriptVariable BoolValue(bool flag) {
    ScriptVariable value;
    value.value.boolVal = flag;
    value.type = ScriptVariableType_Bool;
    return value;
}

inline ScriptVariable ObjectValue(std::shared_ptr<IScriptableObject> object) {
    ScriptVariable value;
    value.object = std::move(object);
    value.type = ScriptVariableType_Object;
    return value;
}

// Reads by the stored length, so text after an embedded NUL would show up in a comparison. A value
// of another type and a null string both give empty text; a test that must tell them apart checks
// the type itself.
inline std::wstring TextOf(const ScriptVariable& value) {
    if (value.type != ScriptVariableType_String || value.value.bstrVal == nullptr) return {};
    return std::wstring(value.value.bstrVal, platform::SysStringLen(value.value.bstrVal));
}

// A target that records its calls. "Fail" reports failure, "Throw" and "ThrowOther" throw, "Echo" returns its first
// argument; any other name succeeds with an empty result. A hook may run inside a call.
class RecordingObject : public IScriptableObject {
public:
    struct Call {
        std::wstring name;
        std::vector<ScriptVariable> arguments;
        std::uint32_t thread;
    };

    // Records the call before deciding its outcome, so calls that fail or throw are counted too,
    // and WaitForCalls may return while the call is still running.
    bool Execute(const wchar_t* name, ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) override {
        {
            // The lock covers only the recording. The hook runs without it and may call Execute or
            // Calls on this same object, which would deadlock if the mutex were still held.
            std::scoped_lock lock(mutex_);
            // The arguments are copied, so the record outlives the caller's array. With argc 0 the
            // range is empty and argv may be null.
            calls_.push_back(
                Call{name, std::vector<ScriptVariable>(argv, argv + argc), platform::GetCurrentThreadId()});
        }
        changed_.notify_all();
        const std::wstring method(name);
        if (hook) hook(method);
        if (method == L"Fail") return false;
        if (method == L"Throw") throw std::runtime_error("target failed");
        if (method == L"ThrowOther") throw 42;
        if (method == L"Echo" && argc > 0) result = argv[0];
        return true;
    }

    // Returns a snapshot taken under the lock, so a caller can loop over it while further calls
    // arrive.
    std::vector<Call> Calls() {
        std::scoped_lock lock(mutex_);
        return calls_;
    }
    std::vector<std::wstring> Names() {
        std::vector<std::wstring> names;
        for (const Call& call : Calls()) names.push_back(call.name);
        return names;
    }
    // Waits (bounded) until `count` calls were made; false when the bound passed.
    bool WaitForCalls(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so calls made earlier count, and surplus calls
        // satisfy it as well.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_.size() >= count; });
    }

    // Read without the lock, so it must be set before another thread can make a call.
    std::function<void(const std::wstring&)> hook;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

// A dispatcher whose loop runs on a thread of its own until Stop.
class DispatcherThread {
public:
    // The dispatcher exists before its thread does, so a test can post calls ahead of Start.
    DispatcherThread() : dispatcher_(std::make_shared<CScriptOperationDispatcher>()) {}
    ~DispatcherThread() { Stop(); }

    // Must not be called while an earlier thread is unjoined, since assigning over a joinable
    // std::thread ends the process. The thread id is stored before Run, so it is set by the time
    // any call runs on the loop.
    void Start() {
        thread_ = std::thread([this] {
            threadId_ = platform::GetCurrentThreadId();
            result_ = dispatcher_->Run(stop_.Get());
        });
    }
    // Can be called repeatedly and before Start. The event is not reset here, so a loop started
    // afterwards finds it already set. Result is settled once this has joined the thread.
    void Stop() {
        stop_.Set();
        if (thread_.joinable()) thread_.join();
    }
    const std::shared_ptr<CScriptOperationDispatcher>& Dispatcher() const { return dispatcher_; }
    std::uint32_t ThreadId() const { return threadId_; }
    std::int32_t Result() const { return result_; }

private:
    std::shared_ptr<CScriptOperationDispatcher> dispatcher_;
    platform::ManualResetEvent stop_;
    std::thread thread_;
    std::uint32_t threadId_ = 0;
    std::int32_t result_ = 0;
};

}  // namespace Corvane::Script::testing
