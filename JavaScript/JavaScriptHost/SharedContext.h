#pragma once

namespace Corvane::Script {

class IScriptEnvironmentFactory;

// What every plug-in keeps of the engine it was made for.
struct SharedContext {
    explicit SharedContext(IScriptEnvironmentFactory& factory) noexcept : environmentFactory(factory) {}
    IScriptEnvironmentFactory& environmentFactory;
};

}  // namespace Corvane::Script
