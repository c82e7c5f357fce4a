#pragma once

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"

#include <memory>
#include <string>

namespace InstallCore {

class IAnalyticsController;
class IAnalyticsEvent;
class IScriptable;
class IScriptEnvironmentFactory;

// Where the telemetry core gets the analytics engine from: the script engines it can run on, its controller,
// its events and the context-store plug-in. The analytics engine registers its factory once at start-up; until
// one is registered no script engine is found, so telemetry stays off and no event is made.
class AnalyticsEngineFactory {
public:
    // What creating an instance of a class nobody registered answers.
    static constexpr platform::HRESULT kClassNotRegistered = static_cast<platform::HRESULT>(0x80040154u);

    virtual ~AnalyticsEngineFactory() = default;

    // S_OK when the script engine of that class can be created for the engine's script host.
    virtual platform::HRESULT ProbeScriptEngine(const platform::GUID& classId) = 0;
    // Empty when the controller cannot be made.
    virtual std::shared_ptr<IAnalyticsController> CreateController(const std::wstring& basePath,
                                                                   const std::wstring& baseRegistryKey) = 0;
    // Empty when no event can be made.
    virtual std::unique_ptr<IAnalyticsEvent> CreateEvent(const std::wstring& uniqueIdentifier) = 0;
    virtual std::shared_ptr<IScriptable> CreateContextItemRoostStore(
        std::shared_ptr<IScriptEnvironmentFactory> environmentFactory) = 0;

    // The factory in use, replaced by every call (empty: none). Callers keep what Registered() gave them for as
    // long as they use it.
    static void Register(std::shared_ptr<AnalyticsEngineFactory> factory);
    static std::shared_ptr<AnalyticsEngineFactory> Registered();
};

}  // namespace InstallCore
