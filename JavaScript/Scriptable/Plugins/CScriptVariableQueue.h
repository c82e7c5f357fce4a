#pragma once

#include "JavaScript/JavaScriptHost/PluginObject.h"
#include "JavaScript/Scriptable/Plugins/CQueuePlugin.h"

#include <array>
#include <deque>

namespace Corvane::Script {

// The "queue" plug-in: a FIFO of script values. No lock: native callers reach it through the invoker, which runs
// their calls on the script thread.
class CScriptVariableQueue final : public CQueuePlugin<ScriptVariable>, public PluginObject {
public:
    explicit CScriptVariableQueue(IScriptEnvironmentFactory& factory);

    bool IsEmpty() override { return items_.empty(); }
    std::uint32_t Size() override { return static_cast<std::uint32_t>(items_.size()); }
    std::shared_ptr<ScriptVariable> Front() override;
    std::shared_ptr<ScriptVariable> Back() override;
    // An empty value is refused (false).
    bool Push(const ScriptVariable& value) override;
    bool Pop() override;

    std::wstring GetName() override { return L"ScriptVariable Queue Plugin"; }
    std::wstring GetVersion() override { return L"1"; }

    void ScriptIsEmpty(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ScriptSize(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ScriptFront(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ScriptBack(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ScriptPush(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ScriptPop(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);

private:
    static const std::array<Binding<CScriptVariableQueue>, 6> kBindings;
    std::deque<ScriptVariable> items_;
};

}  // namespace Corvane::Script
