#pragma once

#include "InstallCore/include/InstallEngine/InstallEngineNotify.h"

#include <memory>

// The notify sink of the install call that is running, for the factories of the commands that report to the
// installer. Process-wide: one install call at a time.
namespace InstallCore::InternalCommandFactory {

struct DataModel {
    std::shared_ptr<InstallEngineNotify> notify;
};

void SetDataModel(std::shared_ptr<DataModel> model) noexcept;
std::shared_ptr<DataModel> GetDataModel() noexcept;

// Makes a command that keeps its own copy of the current sink; none while no install call runs.
template <class Command, class Interface>
std::unique_ptr<Interface> CreateWithNotify() {
    const std::shared_ptr<DataModel> model = GetDataModel();
    if (!model) return nullptr;
    return std::make_unique<Command>(model->notify);
}

}  // namespace InstallCore::InternalCommandFactory
