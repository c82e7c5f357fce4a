#pragma once

#include "AnalyticsCore/Engine/CALEScriptHostImpl.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Orlix::Analytics {

// The analytics engine as its owner sees it: serialises the operations and keeps the initialize and start statuses
// (0 success, kEngineNotDone, kEngineFailure). The owner's order is construct, SetProperty, Initialize, register
// its own plug-ins in PluginFactory(), Start, and at the end Stop and Uninitialize.
class CALEController {
public:
    CALEController(const std::wstring& basePath, const std::wstring& registryKey);
    // With the engine's waits given (tests).
    CALEController(const std::wstring& basePath, const std::wstring& registryKey, const EngineTimings& timings);
    // Stops and releases the script host when the owner did not; never throws.
    virtual ~CALEController();
    CALEController(const CALEController&) = delete;
    CALEController& operator=(const CALEController&) = delete;

    virtual platform::HRESULT Initialize();
    virtual platform::HRESULT Start();
    virtual platform::HRESULT Stop();
    virtual platform::HRESULT Uninitialize();
    virtual void SetProperty(const std::wstring& name, const std::wstring& value);
    virtual void RemoveProperty(const std::wstring& name);
    virtual std::wstring GetProperty(const std::wstring& name);
    virtual void SetStoredValue(const std::wstring& name, const std::wstring& value);
    virtual void SetStoredValue(const std::wstring& name, std::int32_t value);

    // The script host's plug-in factory: made by Initialize, empty before.
    std::shared_ptr<Corvane::Script::CPluginFactory> PluginFactory() const { return host_.PluginFactory(); }
    CALEScriptHostImpl& ScriptHost() { return host_; }

private:
    // The process-wide defaults this engine contributes: the embedded bootstrap and the registry's engine name.
    void ApplyRegistryDefaults();
    void ResetStatuses();

    CALEScriptHostImpl host_;
    std::atomic<platform::HRESULT> initializeStatus_;
    std::atomic<platform::HRESULT> startStatus_;
    std::mutex mutex_;  // the controller mutex, taken before the engine mutex
};

}  // namespace Orlix::Analytics
