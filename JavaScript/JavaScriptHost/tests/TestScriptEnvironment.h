/*
 * Stands in for a script engine so that host code can be tested without one. The factory hands out
 * its single TestScriptHost, whose invokers all lead to one TestGlobalObject. That object answers
 * "set", "get" and "__cleanAll" from a native map and records calls of other names, while script
 * texts are merely stored for the test to read. Mutexes guard the map and the host's lists, so a
 * script thread and the test thread can both use them.
 */
#pragma once

#include "JavaScript/JavaScriptHost/ActiveScriptPluginObjectWrapperImpl.h"
#include "JavaScript/JavaScriptHost/CScriptOperationInvoker.h"
#include "JavaScript/JavaScriptHost/IScriptEnvironmentFactory.h"
#include "JavaScript/JavaScriptHost/IScriptOperation.h"
#include "JavaScript/JavaScriptHost/IScriptOperationDispatcher.h"
#include "JavaScript/JavaScriptHost/SignatureVerifyingScriptHostBase.h"
#include "JavaScript/JavaScriptHost/tests/ScriptHostTestSupport.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Corvane::Script::testing {

// The script's global object of the test host: "set", "get" and "__cleanAll" keep globals in a native map; every
// other name is a global function whose calls are recorded (and may run a hook of the test).
class TestGlobalObject final : public IScriptableObject {
public:
    // Reports success for whatever name is called. A "set" or "get" with the wrong number of
    // arguments matches neither branch and ends up as a recorded call.
    bool Execute(const wchar_t* name, ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) override {
        const std::wstring method(name);
        // Cleared first, so a "get" of an unknown global answers with Empty.
        result.Clear();
        if (method == L"set" && argc == 2) {
            std::scoped_lock lock(mutex_);
            globals_[TextOf(argv[0])] = argv[1];
            return true;
        }
        if (method == L"get" && argc == 1) {
            std::scoped_lock lock(mutex_);
            const auto it = globals_.find(TextOf(argv[0]));
            if (it != globals_.end()) result = it->second;
            return true;
        }
        if (method == L"__cleanAll") {
            // The values are swapped out under the lock and destroyed after it is released.
            // Destroying a global can run a plug-in's destructor, and if that came back to this
            // object it would block on the non-recursive mutex.
            std::map<std::wstring, ScriptVariable> dropped;
            {
                std::scoped_lock lock(mutex_);
                dropped.swap(globals_);
            }
            return true;
        }
        // Runs without the lock, so a hook may itself set or get globals.
        calls.Execute(name, result, argc, argv);
        return true;
    }
    std::size_t GlobalCount() {
        std::scoped_lock lock(mutex_);
        return globals_.size();
    }

    RecordingObject calls;

private:
    std::mutex mutex_;
    std::map<std::wstring, ScriptVariable> globals_;
};

// An engine host without an engine: scripts are recorded, not run; a text containing "syntax error" fails to parse.
class TestScriptHost final : public SignatureVerifyingScriptHostBase {
public:
    bool Initialize() override { return true; }
    // Globals are dropped before the dispatcher. A repeated call finds nothing left to release and
    // just raises the count.
    void Shutdown() override {
        ScriptVariable ignored;
        global_->Execute(L"__cleanAll", ignored, 0, nullptr);
        std::scoped_lock lock(mutex_);
        dispatcher_.reset();
        ++shutdowns_;
    }
    // Plug-ins enter this host through the shared_ptr overload alone.
    void AddObject(const wchar_t*, PluginObjectWrapper&) override {
        throw std::logic_error("this host cannot add a plug-in object wrapper");
    }
    // Goes through the same "set" that a caller would use, so the object can afterwards be fetched
    // with "get" under its name.
    void AddObject(const wchar_t* name, std::shared_ptr<IScriptableObject> object) override {
        ScriptVariable args[2] = {StringValue(name), ObjectValue(std::move(object))};
        ScriptVariable ignored;
        global_->Execute(L"set", ignored, 2, args);
    }
    std::shared_ptr<IScriptOperationInvoker> GetInvoker() override {
        // Clearing the flag lets a test play a host that has no invoker to give.
        if (!available) return nullptr;
        return std::make_shared<CScriptOperationInvoker>(global_, nullptr);
    }
    std::shared_ptr<IScriptOperationDispatcher> GetDispatcher() override {
        std::scoped_lock lock(mutex_);
        return dispatcher_;
    }
    void SetDispatcher(std::shared_ptr<IScriptOperationDispatcher> dispatcher) override {
        std::scoped_lock lock(mutex_);
        dispatcher_ = std::move(dispatcher);
    }
    void CollectGarbage(bool exhaustive) override {
        std::scoped_lock lock(mutex_);
        collections_.push_back(exhaustive);
    }
    void AddScriptUnverified(const wchar_t* text, const wchar_t* sourceName) override {
        const std::wstring script = text != nullptr ? text : L"";
        // Thrown before anything is stored, so a script that fails to parse appears in neither
        // list.
        if (script.find(L"syntax error") != std::wstring::npos) throw std::runtime_error("Script parse failed");
        std::scoped_lock lock(mutex_);
        // Both lists grow under one lock, so entry i of Scripts() belongs to entry i of Sources().
        // A null source name is stored as an empty string to keep them in step.
        scripts_.push_back(script);
        sources_.push_back(sourceName != nullptr ? sourceName : L"");
    }

    // Returns a copy made under the lock, so the caller can look through it while another thread
    // adds scripts.
    std::vector<std::wstring> Scripts() {
        std::scoped_lock lock(mutex_);
        return scripts_;
    }
    std::vector<std::wstring> Sources() {
        std::scoped_lock lock(mutex_);
        return sources_;
    }
    std::vector<bool> Collections() {
        std::scoped_lock lock(mutex_);
        return collections_;
    }
    int Shutdowns() {
        std::scoped_lock lock(mutex_);
        return shutdowns_;
    }
    TestGlobalObject& Global() { return *global_; }

    bool available = true;

private:
    std::shared_ptr<TestGlobalObject> global_ = std::make_shared<TestGlobalObject>();
    // Guards the members declared below it. The global object has a mutex of its own.
    std::mutex mutex_;
    std::shared_ptr<IScriptOperationDispatcher> dispatcher_;
    std::vector<std::wstring> scripts_;
    std::vector<std::wstring> sources_;
    std::vector<bool> collections_;
    int shutdowns_ = 0;
};

// The environment of the tests: one test host, and the name-table engine half for plug-ins.
class TestEnvironmentFactory final : public IScriptEnvironmentFactory {
public:
    std::uint32_t GetType() override { return 0; }
    IScriptHost* GetScriptHost() override { return hostAvailable ? &host : nullptr; }
    std::unique_ptr<internal::IPluginObjectWrapperImpl> CreatePluginObjectWrapperImpl() override {
        // The engine half is given the address of the host member, so this factory should outlive
        // the plug-ins made with it.
        return std::make_unique<internal::ActiveScriptPluginObjectWrapperImpl>(&host);
    }

    TestScriptHost host;
    bool hostAvailable = true;
};

// Calls a method of an object value through its invoker and waits for it; the wait code.
inline std::uint32_t CallAndWait(IScriptOperationInvoker& invoker, const wchar_t* name,
                                 std::vector<ScriptVariable> args, ScriptVariable& result) {
    // The arguments are taken by value and stay in this frame until Wait returns, so the pointer
    // given to Invoke remains valid for the whole call.
    std::shared_ptr<IScriptOperation> op;
    invoker.Invoke(name, static_cast<std::uint32_t>(args.size()), args.empty() ? nullptr : args.data(), op);
    // 99 tells the caller that the invoker supplied no operation to wait for.
    return op ? op->Wait(0xFFFFFFFFu, result) : 99;
}

}  // namespace Corvane::Script::testing
