#pragma once

#include "InstallCore/src/Telemetry/AnalyticsEngineFactory.h"

namespace Installer {

// The real analytics engine behind the telemetry core: the engine on the script host, its events, the probe of the
// script engine classes and the "ContextItemRoostStore" plug-in.
class AnalyticsEngineRegistration final : public InstallCore::AnalyticsEngineFactory {
public:
    platform::HRESULT ProbeScriptEngine(const platform::GUID& classId) override;
    std::shared_ptr<InstallCore::IAnalyticsController> CreateController(const std::wstring& basePath,
                                                                        const std::wstring& baseRegistryKey) override;
    std::unique_ptr<InstallCore::IAnalyticsEvent> CreateEvent(const std::wstring& uniqueIdentifier) override;
    std::shared_ptr<InstallCore::IScriptable> CreateContextItemRoostStore(
        std::shared_ptr<InstallCore::IScriptEnvironmentFactory> environmentFactory) override;

    // Makes this factory the process's one.
    static void RegisterForProcess();
};

}  // namespace Installer
