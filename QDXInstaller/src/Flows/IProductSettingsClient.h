#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace Installer {

// What the flows use of the installed product's settings service: reading one setting and writing a list of
// them (an empty value deletes the setting). Each returns a code with its category; a zero code is success.
class IProductSettingsClient {
public:
    using Entries = std::vector<std::pair<std::wstring, std::wstring>>;

    virtual ~IProductSettingsClient() = default;
    virtual std::error_code GetSetting(const std::wstring& name, std::wstring& value) = 0;
    virtual std::error_code WriteSettings(const Entries& entries) = 0;
};

}  // namespace Installer
