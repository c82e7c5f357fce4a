#pragma once

#include "JavaScript/JavaScriptHost/IScriptEnvironmentFactory.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Corvane::Script {

// Engine names to engine numbers, compared exactly; constant after start-up.
extern const std::map<std::wstring, std::uint32_t> ScriptEngineNames;

// The factory an engine number stands for; null for a number outside the table or an engine that cannot load.
std::unique_ptr<IScriptEnvironmentFactory> CreateScriptEnvironmentFactory(std::uint32_t engineNumber);

}  // namespace Corvane::Script
