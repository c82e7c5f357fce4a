/*
 * Creates a CJavaScriptHost on the first GetScriptHost call and lends out plain pointers to it
 * while keeping ownership. Plug-in halves receive whatever host exists when they are made, so
 * GetScriptHost has to come first for them to get one.
 */
#pragma once

#include "JavaScript/JavaScriptHost/CJavaScriptHost.h"
#include "JavaScript/JavaScriptHost/IScriptEnvironmentFactory.h"

#include <cstdint>
#include <memory>

namespace Corvane::Script {


// Active Scripting engines, first class available: Chakra, then JScript9, then "jscript".
class ScriptEnvironmentFactory : public IScriptEnvironmentFactory {
public:
    ScriptEnvironmentFactory() noexcept : ScriptEnvironmentFactory(0) {}
    ~ScriptEnvironmentFactory() override;
    ScriptEnvironmentFactory(const ScriptEnvironmentFactory&) = delete;
    ScriptEnvironmentFactory& operator=(const ScriptEnvironmentFactory&) = delete;

    std::uint32_t GetType() override { return 0; }
    IScriptHost* GetScriptHost() override;
    std::unique_ptr<internal::IPluginObjectWrapperImpl> CreatePluginObjectWrapperImpl() override;

protected:
    explicit ScriptEnvironmentFactory(std::uint32_t engineType) noexcept : engineType_(engineType) {}

private:
    // Releases the host's own site reference before destroying it; does nothing without a host.
    void DropHost() noexcept;

    std::unique_ptr<CJavaScriptHost> host_;
    std::uint32_t engineType_;
};

}  // namespace Corvane::Script
