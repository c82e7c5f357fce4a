#pragma once

#include "QDXInstaller/src/Common/ISettingsServiceClient.h"

#include <functional>
#include <memory>

namespace Installer {

// Where the installer's settings-service client comes from, and the process-wide current client. The service's
// client library registers its connector at start-up; until one is registered, connecting fails as it does when
// no settings service is reachable.
class SettingsServiceConnector {
public:
    // Makes a connected client or throws a standard exception.
    using Connector = std::function<std::shared_ptr<ISettingsServiceClient>()>;

    // Replaces the connector (an empty one: none).
    static void Register(Connector connector);
    // Throws std::system_error (RPC_S_SERVER_UNAVAILABLE) when no connector is registered.
    static std::shared_ptr<ISettingsServiceClient> Connect();

    // The client every product-settings operation uses; empty while no client instance is alive.
    static void SetCurrent(std::shared_ptr<ISettingsServiceClient> client);
    static std::shared_ptr<ISettingsServiceClient> Current();
};

}  // namespace Installer
