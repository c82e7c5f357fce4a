#pragma once

#include "JavaScript/JavaScriptHost/IScriptEnvironmentFactory.h"
#include "JavaScript/JavaScriptHost/JsRTScriptHost.h"

#include <cstdint>
#include <memory>

namespace Corvane::Script {

// The JsRT engine: one JsRTScriptHost, made when the engine module loads.
class JsRTEnvironmentFactory final : public IScriptEnvironmentFactory {
public:
    JsRTEnvironmentFactory() noexcept = default;
    ~JsRTEnvironmentFactory() override;
    JsRTEnvironmentFactory(const JsRTEnvironmentFactory&) = delete;
    JsRTEnvironmentFactory& operator=(const JsRTEnvironmentFactory&) = delete;

    std::uint32_t GetType() override { return 3; }
    IScriptHost* GetScriptHost() override;
    // Throws std::runtime_error when the engine has no host.
    std::unique_ptr<internal::IPluginObjectWrapperImpl> CreatePluginObjectWrapperImpl() override;

private:
    bool debugging_ = false;
    std::unique_ptr<JsRTScriptHost> host_;
};

}  // namespace Corvane::Script
