#pragma once

#include "JavaScript/JavaScriptHost/PluginObjectWrapper.h"

namespace Corvane::Script {

class IScriptHost;

// Scripts' `_scriptHost`: AddScript, AddScriptFromFile and CollectGarbage of the engine host (not owned).
class ScriptHostWrapper final : public PluginObjectWrapper {
public:
    ScriptHostWrapper(IScriptEnvironmentFactory& environmentFactory, IScriptHost* host);
    ~ScriptHostWrapper() override;

    void ScriptAddScript(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ScriptAddScriptFromFile(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ScriptCollectGarbage(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);

private:
    IScriptHost* host_;
};

}  // namespace Corvane::Script
