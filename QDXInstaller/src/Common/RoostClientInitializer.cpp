/*
 * Obtains the settings-service client from SettingsServiceConnector and publishes it there as the
 * current one. Both this object and the connector's shared state then hold a reference, so the
 * destructor has to drop both before the client can go away.
 */
#include "QDXInstaller/src/Common/RoostClientInitializer.h"

#include "Integration/core_log.h"
#include "QDXInstaller/src/Common/SettingsServiceConnector.h"
#include "core_tech/error_report.h"

#include <exception>
#include <stdexcept>

namespace Installer {

RoostClientInitializer::RoostClientInitializer() noexcept {
    try {
        client_ = SettingsServiceConnector::Connect();
        // A connector may return an empty pointer; throwing sends that case through the same
        // logging and reporting as a failed connect.
        if (!client_) throw std::runtime_error("the settings service gave no client");
        SettingsServiceConnector::SetCurrent(client_);
        CORE_LOG(6, L"Roost SDK ctp::client_instance instantiated");
    } catch (const std::exception& exception) {
        client_.reset();
        CORE_LOG(4, L"Failed to create ctp::client_instance. Error: %hs", exception.what());
        core_tech::v1::make_error_from_exception(std::current_exception(),
                                                 core_tech::v1::error_location("RoostClient", __LINE__,
                                                                               L"QDXInstaller", 3, 4),
                                                 L"exception in ctp::initialize_client");
    }
}

RoostClientInitializer::~RoostClientInitializer() {
    // Withdraws only its own client: if another one has been made current since, that one stays.
    if (client_ && SettingsServiceConnector::Current() == client_) SettingsServiceConnector::SetCurrent(nullptr);
    client_.reset();
    CORE_LOG(6, L"ctp::client_instance released");
}

}  // namespace Installer
