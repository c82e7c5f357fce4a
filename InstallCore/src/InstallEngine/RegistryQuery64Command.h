#pragma once

#include "InstallCore/src/InstallEngine/RegistryQueryCommand.h"

#include <memory>

namespace InstallCore {

// REGISTRYQUERY64: REGISTRYQUERY in the 64-bit registry view.
class RegistryQuery64Command : public RegistryQueryCommand {
public:
    static std::unique_ptr<XMLUpdater::v3::ICommand> Create() { return std::make_unique<RegistryQuery64Command>(); }
    platform::REGSAM GetRegistryView() const override { return platform::KEY_WOW64_64KEY; }
};

}  // namespace InstallCore
