/*
 * Adapts the client library to ISettingsServiceClient, handing the library's failures back as
 * std::error_code values. Construction initializes the library first and then borrows its current
 * client, through which the later calls go. RegisterConnector has to run before
 * SettingsServiceConnector::Connect can produce an object of this class.
 */
#include "QDXInstaller/src/Common/RoostSdkSettingsClient.h"

#include "QDXInstaller/src/Common/SettingsServiceConnector.h"
#include "roost-sdk/ctp/client_instance.h"
#include "roost-sdk/ctp/framework_error.h"

#include <limits>
#include <stdexcept>

namespace Installer {

// The initializers depend on member order: instance_ is declared before client_, so the library is
// initialized before its current client is asked for.
RoostSdkSettingsClient::RoostSdkSettingsClient(std::unique_ptr<ctp::v1::external_client> client)
    : instance_(ctp::initialize_client(std::move(client))), client_(ctp::current_client()) {
    if (client_ == nullptr) throw std::runtime_error("the settings service client is not current");
}

// Defaulted here because deleting instance_ needs the complete client_instance type, which the
// header only forward-declares.
RoostSdkSettingsClient::~RoostSdkSettingsClient() = default;

void RoostSdkSettingsClient::RegisterConnector() {
    SettingsServiceConnector::Register(
        []() -> std::shared_ptr<ISettingsServiceClient> { return std::make_shared<RoostSdkSettingsClient>(); });
}

void RoostSdkSettingsClient::SetDefaultTimeout(std::chrono::milliseconds timeout) {
    // The library takes 32 bits, so the value is clamped before the cast: -5 ms becomes 0 and
    // 3000000000 ms becomes 2147483647.
    const auto milliseconds = std::min<std::chrono::milliseconds::rep>(
        std::max<std::chrono::milliseconds::rep>(timeout.count(), 0), std::numeric_limits<std::int32_t>::max());
    client_->set_default_timeout(static_cast<std::int32_t>(milliseconds));
}

std::error_code RoostSdkSettingsClient::GetString(const std::wstring& name, std::wstring& value) {
    auto result = client_->settings().get_wstring(name);
    // On an error the caller's value is left as it was.
    if (result.error) return result.error;
    value = std::move(result.value);
    return {};
}

std::error_code RoostSdkSettingsClient::Remove(const std::wstring& name) {
    return client_->settings().remove(name, kWriteOptions);
}

std::error_code RoostSdkSettingsClient::SetString(const std::wstring& name, const std::wstring& value) {
    return client_->settings().set_string(name, value, kWriteOptions);
}

std::error_code RoostSdkSettingsClient::Publish(const std::wstring& topic, const std::wstring& payload) {
    const auto published = client_->publish(topic, payload);
    if (!published) return published.error();
    return {};
}

}  // namespace Installer
