#pragma once

#include "JavaScript/JavaScriptHost/IPluginObjectWrapperImpl.h"

#include <cstdint>
#include <memory>

namespace Corvane::Script {

class IScriptHost;

// One kind of engine; owns its one host.
class IScriptEnvironmentFactory {
public:
    virtual std::uint32_t GetType() = 0;
    virtual ~IScriptEnvironmentFactory() = default;
    // Created and initialised on the first call; null when the engine cannot be made.
    virtual IScriptHost* GetScriptHost() = 0;
    virtual std::unique_ptr<internal::IPluginObjectWrapperImpl> CreatePluginObjectWrapperImpl() = 0;
};

}  // namespace Corvane::Script
