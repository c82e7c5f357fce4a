#pragma once

#include <chrono>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace Installer {

// The installer's use of the product's settings service: read one setting, write (or delete) a list of settings,
// ask the product to open its user interface. Works on the current client of the RoostClientInitializer; without
// one every call fails at once, without waiting for a service.
class RoostClient {
public:
    // Setting name and value; an empty value deletes the setting.
    using Entries = std::vector<std::pair<std::wstring, std::wstring>>;

    static constexpr std::chrono::milliseconds kDefaultTimeout{2000};
    static constexpr const wchar_t* kLaunchTopic = L"qdxui.launch";
    static constexpr const wchar_t* kLaunchPayload = L"{\"source\":\"installer\"}";

    virtual ~RoostClient() = default;
    // On success `value` holds the setting; on failure it is unchanged.
    virtual std::error_code GetSetting(const std::wstring& name, std::wstring& value);
    // Stops at the first failed write; what was written before stays. A delete of a setting the product does not
    // have is no failure.
    virtual std::error_code WriteSettings(const Entries& entries);
    virtual bool LaunchProductUI();
};

}  // namespace Installer
