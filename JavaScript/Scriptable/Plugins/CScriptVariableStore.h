#pragma once

#include "JavaScript/JavaScriptHost/PluginObject.h"
#include "JavaScript/Scriptable/Plugins/IStore.h"

#include <array>
#include <string>
#include <unordered_map>

namespace Corvane::Script {

// The script host's general store: holds plain values and script-visible objects, keeping every held object alive
// in its engine. No lock: it is used on the script thread only (other threads post their calls there).
class CScriptVariableStore final : public IStore<ScriptVariable>, public PluginObject {
public:
    explicit CScriptVariableStore(IScriptEnvironmentFactory& factory);
    ~CScriptVariableStore() override;

    std::shared_ptr<ScriptVariable> Get(const wchar_t* name) override;
    // Throws std::runtime_error for an object that scripts cannot hold; errors of the engine propagate.
    void Set(const wchar_t* name, const ScriptVariable& value) override;

    std::wstring GetName() override { return L""; }
    std::wstring GetVersion() override { return L""; }

    void ScriptGet(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ScriptSet(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);

private:
    static const std::array<Binding<CScriptVariableStore>, 2> kBindings;
    std::unordered_map<std::wstring, ScriptVariable> items_;
};

}  // namespace Corvane::Script
