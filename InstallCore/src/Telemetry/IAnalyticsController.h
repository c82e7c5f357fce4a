#pragma once

#include "platform/com/HResult.h"

#include <memory>
#include <string>

namespace InstallCore {

class IScriptPluginFactory;

// The analytics engine's controller as the telemetry core drives it. Statuses are 0 on success.
class IAnalyticsController {
public:
    // The status of a controller that has not been initialised.
    static constexpr platform::HRESULT kNotInitialized = static_cast<platform::HRESULT>(0x800000FFu);

    virtual ~IAnalyticsController() = default;
    virtual void SetProperty(const std::wstring& name, const std::wstring& value) = 0;
    virtual platform::HRESULT Initialize() = 0;
    virtual platform::HRESULT Start() = 0;
    virtual void Stop() = 0;
    virtual platform::HRESULT Uninitialize() = 0;
    // The script host's plug-in factory; it exists once Initialize has succeeded.
    virtual std::shared_ptr<IScriptPluginFactory> PluginFactory() = 0;
};

}  // namespace InstallCore
