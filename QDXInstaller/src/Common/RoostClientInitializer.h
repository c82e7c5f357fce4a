#pragma once

#include "QDXInstaller/src/Common/ISettingsServiceClient.h"

#include <memory>

namespace Installer {

// Keeps the process's settings-service client alive and current from construction to destruction. A client that
// cannot be made is logged and reported; the installer then goes on without one.
class RoostClientInitializer {
public:
    RoostClientInitializer() noexcept;
    virtual ~RoostClientInitializer();
    RoostClientInitializer(const RoostClientInitializer&) = delete;
    RoostClientInitializer& operator=(const RoostClientInitializer&) = delete;

    bool HasClient() const { return client_ != nullptr; }

private:
    std::shared_ptr<ISettingsServiceClient> client_;
};

}  // namespace Installer
