#pragma once

#include <chrono>
#include <string>
#include <system_error>

namespace Installer {

// The client of the installed product's settings service as the installer uses it: product settings by name and
// one published message. Results are codes with their categories; a zero code is success.
class ISettingsServiceClient {
public:
    virtual ~ISettingsServiceClient() = default;
    // How long a remote call may wait for the service; shared by every user of the client.
    virtual void SetDefaultTimeout(std::chrono::milliseconds timeout) = 0;
    virtual std::error_code GetString(const std::wstring& name, std::wstring& value) = 0;
    virtual std::error_code Remove(const std::wstring& name) = 0;
    // An empty value writes the empty text.
    virtual std::error_code SetString(const std::wstring& name, const std::wstring& value) = 0;
    virtual std::error_code Publish(const std::wstring& topic, const std::wstring& payload) = 0;
};

}  // namespace Installer
