#pragma once

#include "JavaScript/JavaScriptHost/IFactory.h"
#include "JavaScript/JavaScriptHost/PluginObject.h"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace Corvane::Script {

// Scripts' "PluginFactory": a registry from plug-in name (exact) to creator, filled before it is published.
class CPluginFactory final : public IFactory, public PluginObject {
public:
    using Creator = std::function<std::shared_ptr<IScriptableObject>(IScriptEnvironmentFactory&)>;

    explicit CPluginFactory(IScriptEnvironmentFactory& environmentFactory);
    ~CPluginFactory() override;

    std::wstring GetName() override { return L""; }
    std::wstring GetVersion() override { return L"3"; }

    // Replaces an entry of the same name.
    void Register(const std::wstring& name, Creator creator);
    template <class Plugin>
    void RegisterLocal(const std::wstring& name) {
        Register(name, [](IScriptEnvironmentFactory& factory) -> std::shared_ptr<IScriptableObject> {
            return std::make_shared<Plugin>(factory);
        });
    }
    // A new object per call; null for an unknown name or a creator that made nothing.
    std::shared_ptr<IScriptableObject> Create(const wchar_t* name) override;

    void ScriptCreate(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ScriptCreateFromGuid(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);

private:
    IScriptEnvironmentFactory& environmentFactory_;
    std::unordered_map<std::wstring, Creator> registry_;
};

}  // namespace Corvane::Script
