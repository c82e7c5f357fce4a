#pragma once

#include "InstallCore/include/InstallEngine/InstallEngine.h"

#include <memory>
#include <string>

namespace Installer {

// Read access to the running engine's script variables without keeping the engine alive.
class InstallEnvironment {
public:
    explicit InstallEnvironment(std::weak_ptr<InstallCore::InstallEngine> engine);
    virtual ~InstallEnvironment() = default;

    // False when the engine is gone or the variable does not exist.
    virtual bool GetVariable(const std::wstring& name, std::wstring& value);

private:
    std::weak_ptr<InstallCore::InstallEngine> engine_;
};

}  // namespace Installer
