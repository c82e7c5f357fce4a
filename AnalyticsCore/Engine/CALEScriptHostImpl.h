#pragma once

#include "AnalyticsCore/Engine/EngineTimings.h"
#include "AnalyticsCore/Properties/AnalyticsProperties.h"
#include "JavaScript/JavaScriptHost/ScriptVariable.h"
#include "platform/core/Win32Error.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace CoreTech_mini {
class CRegKey;
}

namespace Corvane::Script {
class CPluginFactory;
class CScriptVariableStore;
class ContextItemStorePlugin;
class IAsyncScriptHost;
class IScriptEnvironmentFactory;
class IScriptOperation;
class IScriptOperationInvoker;
class IScriptableObject;
}  // namespace Corvane::Script

namespace Orlix::Analytics {

// The analytics engine's script side: its properties, the engine choice, the script thread, the plug-ins scripts
// may create, the bootstrap load and the bounded stop. The controller serialises the calls; the engine mutex here
// guards the state that the script thread also reaches (plug-in creators).
class CALEScriptHostImpl {
public:
    explicit CALEScriptHostImpl(const EngineTimings& timings = {});
    virtual ~CALEScriptHostImpl();
    CALEScriptHostImpl(const CALEScriptHostImpl&) = delete;
    CALEScriptHostImpl& operator=(const CALEScriptHostImpl&) = delete;

    platform::HRESULT Initialize();
    platform::HRESULT Start();
    // Never throws: an unreadable drain delay falls back to the default.
    platform::HRESULT Stop();

    void SetProperty(const std::wstring& name, const std::wstring& value);
    void RemoveProperty(const std::wstring& name);
    std::wstring GetProperty(const std::wstring& name) const;
    AnalyticsProperties::Table GetAllSettings() const;
    void SetStoredValue(const std::wstring& name, const Corvane::Script::ScriptVariable& value);

    bool HasScriptHost() const;
    // Drops the script host and the instance properties (Uninitialize); false when no host was held.
    bool ReleaseScriptHost();
    std::shared_ptr<Corvane::Script::CPluginFactory> PluginFactory() const;
    // The invoker of the scripts' global scope while the script thread runs (tests call script functions by it).
    std::shared_ptr<Corvane::Script::IScriptOperationInvoker> ScriptInvoker() const;
    // The engine number of the environment factory in use; kNoEngine before the first Initialize.
    std::uint32_t EngineType() const;
    static constexpr std::uint32_t kNoEngine = 0xFFFFFFFFu;

    std::wstring GetBootstrapPath();
    std::wstring GetScriptFolder();
    // "HKLM\..." (also HKCU, HKU, HKCR) opened for reading and writing; a key that cannot be opened is returned
    // all the same and its reads fail.
    static std::shared_ptr<CoreTech_mini::CRegKey> OpenRegistryKey(const std::wstring& path);

private:
    void CreateEnvironmentFactory();
    bool ConfigurePlugins();
    platform::HRESULT StartFromFile();
    platform::HRESULT StartFromContent();
    // Waits for the bootstrap's load; a load that outlives the bound is cancelled and the script thread stopped.
    std::uint32_t WaitForLoad(Corvane::Script::IScriptOperation& operation);
    platform::HRESULT RunStartEntryPoint();
    void DrainScriptQueue(std::chrono::milliseconds delay);
    void StopScriptThread();
    std::wstring StoredPath(const wchar_t* name, const std::wstring& built);
    std::shared_ptr<Corvane::Script::IAsyncScriptHost> Host() const;
    std::shared_ptr<Corvane::Script::IScriptableObject> GetContextItemStore(
        Corvane::Script::IScriptEnvironmentFactory& factory);
    std::shared_ptr<Corvane::Script::IScriptableObject> CreateContentUpdatePlugin(
        Corvane::Script::IScriptEnvironmentFactory& factory) const;

    EngineTimings timings_;
    std::unique_ptr<Corvane::Script::IScriptEnvironmentFactory> environmentFactory_;
    mutable std::mutex mutex_;  // the engine mutex
    AnalyticsProperties properties_;
    std::unordered_map<std::wstring, Corvane::Script::ScriptVariable> pendingStoredValues_;
    std::shared_ptr<Corvane::Script::ContextItemStorePlugin> contextItemStore_;
    std::shared_ptr<Corvane::Script::CScriptVariableStore> variableStore_;
    // The store as scripts got it: its invoker is bound to the script thread, so the stop signal is queued there.
    Corvane::Script::ScriptVariable variableStoreValue_;
    std::shared_ptr<Corvane::Script::CPluginFactory> pluginFactory_;
    std::shared_ptr<Corvane::Script::IAsyncScriptHost> scriptHost_;
    // The script thread was ended by Stop (or a load that did not finish); the host is still held.
    bool stopped_ = false;
};

}  // namespace Orlix::Analytics
