#pragma once

#include "JavaScript/JavaScriptHost/IScriptableObject.h"

#include <memory>

namespace Corvane::Script {
class CLoggingPlugin;
class IScriptEnvironmentFactory;
}  // namespace Corvane::Script

namespace Orlix::Analytics {

// The engine's "logging" plug-in: the script host's logging plug-in, except that console lines go to the log only.
// The engine runs inside programs whose standard output is the user's console (install's progress lines), which
// the scripts' debug lines must neither fill nor, through a closed pipe, bring down.
class EngineLoggingPlugin final : public Corvane::Script::IScriptableObject {
public:
    explicit EngineLoggingPlugin(Corvane::Script::IScriptEnvironmentFactory& factory);
    ~EngineLoggingPlugin() override;

    bool Execute(const wchar_t* name, Corvane::Script::ScriptVariable& result, std::uint32_t argc,
                 Corvane::Script::ScriptVariable* argv) override;

private:
    std::shared_ptr<Corvane::Script::CLoggingPlugin> plugin_;
};

}  // namespace Orlix::Analytics
