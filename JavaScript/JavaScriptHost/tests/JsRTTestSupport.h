#pragma once

#include "JavaScript/JavaScriptHost/IScriptOperation.h"
#include "JavaScript/JavaScriptHost/IScriptOperationInvoker.h"
#include "JavaScript/JavaScriptHost/PluginObject.h"
#include "JavaScript/JavaScriptHost/tests/ScriptHostTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <array>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace Corvane::Script::testing {

// A plug-in for engine tests: "Take" records its arguments and returns nothing, "Give" returns the value set by the
// test, "Keep" keeps its first argument and returns it, "CallKept" calls the kept object's method named by its
// first argument, "Throw" throws a std::runtime_error with its first argument's text.
class RecorderPlugin final : public PluginObject {
public:
    explicit RecorderPlugin(IScriptEnvironmentFactory& factory)
        : PluginObject(std::make_shared<SharedContext>(factory), std::span<const Binding<RecorderPlugin>>(kBindings)) {}
    std::wstring GetName() override { return L"Recorder"; }
    std::wstring GetVersion() override { return L"1"; }

    void Take(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
        result.Clear();
        std::scoped_lock lock(mutex_);
        taken_.assign(argv, argv + argc);
    }
    void Give(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
        std::scoped_lock lock(mutex_);
        // A string goes whole, NULs included (a copy would end at the first).
        if (given.type == ScriptVariableType_String) {
            result.Clear();
            result.value.bstrVal = platform::SysAllocStringLen(given.value.bstrVal, platform::SysStringLen(given.value.bstrVal));
            result.type = ScriptVariableType_String;
        } else {
            result = given;
        }
    }
    void Keep(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
        std::scoped_lock lock(mutex_);
        kept = argc > 0 ? argv[0] : ScriptVariable();
        result = kept;
    }
    void CallKept(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
        ScriptVariable target;
        {
            std::scoped_lock lock(mutex_);
            target = kept;
        }
        std::shared_ptr<IScriptOperation> operation;
        const std::wstring name = argc > 0 ? TextOf(argv[0]) : L"";
        if (!target.GetInvoker() || !target.GetInvoker()->Invoke(name.c_str(), operation) ||
            operation->Wait(0xFFFFFFFFu, result) != kScriptOperationSucceeded) {
            throw std::runtime_error("the kept object did not answer");
        }
    }
    void Throw(ScriptVariable&, std::uint32_t argc, ScriptVariable* argv) {
        throw std::runtime_error(platform::WideToUtf8(argc > 0 ? TextOf(argv[0]) : L""));
    }

    std::vector<ScriptVariable> Taken() {
        std::scoped_lock lock(mutex_);
        return taken_;
    }

    ScriptVariable given;
    ScriptVariable kept;

private:
    std::mutex mutex_;
    std::vector<ScriptVariable> taken_;
    static inline const std::array<Binding<RecorderPlugin>, 5> kBindings = {{
        {L"Take", &RecorderPlugin::Take},
        {L"Give", &RecorderPlugin::Give},
        {L"Keep", &RecorderPlugin::Keep},
        {L"CallKept", &RecorderPlugin::CallKept},
        {L"Throw", &RecorderPlugin::Throw},
    }};
};

}  // namespace Corvane::Script::testing
