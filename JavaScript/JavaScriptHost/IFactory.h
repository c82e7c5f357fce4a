#pragma once

#include <memory>

namespace Corvane::Script {

class IScriptableObject;

// Makes plug-ins by name.
class IFactory {
public:
    // Null when nothing can be made of the name.
    virtual std::shared_ptr<IScriptableObject> Create(const wchar_t* name) = 0;
    virtual ~IFactory() = default;
};

}  // namespace Corvane::Script
