#pragma once

#include <cstdint>

namespace Corvane::Script {

class ScriptVariable;

// An object whose methods can be called by name.
class IScriptableObject {
public:
    virtual ~IScriptableObject() = default;
    // True when the method ran without failure.
    virtual bool Execute(const wchar_t* name, ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) = 0;
};

}  // namespace Corvane::Script
