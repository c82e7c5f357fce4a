/*
 * Hands 4 to the base constructor and returns the same 4 from GetType; everything else is
 * inherited.
 */
#pragma once

#include "JavaScript/JavaScriptHost/ScriptEnvironmentFactory.h"

namespace Corvane::Script {

// The JScript9 class only.
class JS9ScriptEnvironmentFactory final : public ScriptEnvironmentFactory {
public:
    JS9ScriptEnvironmentFactory() noexcept : ScriptEnvironmentFactory(4) {}
    std::uint32_t GetType() override { return 4; }
};

}  // namespace Corvane::Script
