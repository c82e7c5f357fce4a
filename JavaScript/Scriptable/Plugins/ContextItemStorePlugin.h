#pragma once

#include "JavaScript/JavaScriptHost/PluginObject.h"
#include "JavaScript/Scriptable/Plugins/IStore.h"

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Corvane::Script {

// A store of plain values (no objects) shared between native threads and scripts; renders itself as JSON.
class ContextItemStorePlugin final : public IStore<ScriptVariable>, public PluginObject {
public:
    explicit ContextItemStorePlugin(IScriptEnvironmentFactory& factory);

    std::shared_ptr<ScriptVariable> Get(const wchar_t* name) override;
    void Set(const wchar_t* name, const ScriptVariable& value) override;
    // One JSON object with a member per item; null when it cannot be written.
    std::shared_ptr<ScriptVariable> ToJsonString();

    std::wstring GetName() override { return L"ContextItemStore"; }
    std::wstring GetVersion() override { return L"1"; }

    void ScriptGet(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ScriptSet(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ScriptToJsonString(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);

private:
    static const std::array<Binding<ContextItemStorePlugin>, 3> kBindings;
    std::unordered_map<std::wstring, ScriptVariable> items_;
    std::mutex mutex_;
};

}  // namespace Corvane::Script
