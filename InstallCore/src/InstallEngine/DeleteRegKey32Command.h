#pragma once

#include "InstallCore/src/InstallEngine/DeleteRegKeyCommand.h"

#include <memory>

namespace InstallCore {

// DELETEREGKEY32: DELETEREGKEY in the 32-bit registry view.
class DeleteRegKey32Command : public DeleteRegKeyCommand {
public:
    static std::unique_ptr<XMLUpdater::v3::ICommand> Create() { return std::make_unique<DeleteRegKey32Command>(); }
    platform::REGSAM GetRegistryView() const override { return platform::KEY_WOW64_32KEY; }
};

}  // namespace InstallCore
