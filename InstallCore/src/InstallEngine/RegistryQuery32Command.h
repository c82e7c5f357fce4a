#pragma once

#include "InstallCore/src/InstallEngine/RegistryQueryCommand.h"

#include <memory>

namespace InstallCore {

// REGISTRYQUERY32: REGISTRYQUERY in the 32-bit registry view.
class RegistryQuery32Command : public RegistryQueryCommand {
public:
    static std::unique_ptr<XMLUpdater::v3::ICommand> Create() { return std::make_unique<RegistryQuery32Command>(); }
    platform::REGSAM GetRegistryView() const override { return platform::KEY_WOW64_32KEY; }
};

}  // namespace InstallCore
