#pragma once

#include "JavaScript/JavaScriptHost/ScriptEnvironmentFactory.h"

namespace Corvane::Script {

// The Chakra class of Active Scripting only.
class ActiveScriptEnvironmentFactory final : public ScriptEnvironmentFactory {
public:
    ActiveScriptEnvironmentFactory() noexcept : ScriptEnvironmentFactory(1) {}
    std::uint32_t GetType() override { return 1; }
};

}  // namespace Corvane::Script
