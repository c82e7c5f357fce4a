#pragma once

#include "InstallCore/src/InstallEngine/DeleteRegKeyCommand.h"

#include <memory>

namespace InstallCore {

// DELETEREGKEY64: DELETEREGKEY in the 64-bit registry view.
class DeleteRegKey64Command : public DeleteRegKeyCommand {
public:
    static std::unique_ptr<XMLUpdater::v3::ICommand> Create() { return std::make_unique<DeleteRegKey64Command>(); }
    platform::REGSAM GetRegistryView() const override { return platform::KEY_WOW64_64KEY; }
};

}  // namespace InstallCore
