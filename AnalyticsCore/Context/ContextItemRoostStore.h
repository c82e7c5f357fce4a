#pragma once

#include "AnalyticsCore/Context/CrvRoostContext.h"
#include "JavaScript/JavaScriptHost/PluginObject.h"
#include "JavaScript/Scriptable/Plugins/IStore.h"

#include <array>

namespace Corvane::Script {

class IScriptEnvironmentFactory;

// "ContextItemRoostStore": the scripts' door to the one analytics context of the process. Every store object works
// on the same context, made with the first living store object and destroyed with the last.
class ContextItemRoostStore final : public IStore<ScriptVariable>, public PluginObject {
public:
    static constexpr wchar_t kPluginName[] = L"ContextItemRoostStore";
    static constexpr wchar_t kPluginVersion[] = L"1";

    explicit ContextItemRoostStore(IScriptEnvironmentFactory& factory);
    ~ContextItemRoostStore() override;

    // The timings a context made from now on uses (tests shorten the waits).
    static void SetContextTimings(const ContextTimings& timings);
    // Whether a context is alive (tests).
    static bool HasContext();

    std::wstring GetName() override { return kPluginName; }
    std::wstring GetVersion() override { return kPluginVersion; }

    std::shared_ptr<ScriptVariable> Get(const wchar_t* name) override;
    void Set(const wchar_t* name, const ScriptVariable& value) override;

    void ScriptGet(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ScriptSet(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ScriptInitialize(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ScriptToJsonString(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ScriptGetDirtyFlag(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);

private:
    static const std::array<Binding<ContextItemRoostStore>, 5> kBindings;
};

}  // namespace Corvane::Script
