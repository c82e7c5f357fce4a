#pragma once

#include "QDXInstaller/src/Common/ISettingsServiceClient.h"

#include <cstdint>
#include <memory>

namespace ctp::v1 {
class client_instance;
class external_client;
}  // namespace ctp::v1

namespace Installer {

// The installer's settings-service client on the settings-service client library: owns the process's client
// instance from construction to destruction, both on the thread that made it (the instance's COM set-up is
// per thread).
class RoostSdkSettingsClient final : public ISettingsServiceClient {
public:
    // Settings written by the installer carry this option value.
    static constexpr std::uint64_t kWriteOptions = 20;

    // `client` replaces the library's standard client (tests); throws what the library throws.
    explicit RoostSdkSettingsClient(std::unique_ptr<ctp::v1::external_client> client = nullptr);
    ~RoostSdkSettingsClient() override;
    RoostSdkSettingsClient(const RoostSdkSettingsClient&) = delete;
    RoostSdkSettingsClient& operator=(const RoostSdkSettingsClient&) = delete;

    // Makes this client the one SettingsServiceConnector::Connect hands out.
    static void RegisterConnector();

    void SetDefaultTimeout(std::chrono::milliseconds timeout) override;
    std::error_code GetString(const std::wstring& name, std::wstring& value) override;
    std::error_code Remove(const std::wstring& name) override;
    std::error_code SetString(const std::wstring& name, const std::wstring& value) override;
    std::error_code Publish(const std::wstring& topic, const std::wstring& payload) override;

private:
    std::unique_ptr<ctp::v1::client_instance> instance_;
    // Owned by the instance.
    ctp::v1::external_client* client_ = nullptr;
};

}  // namespace Installer
