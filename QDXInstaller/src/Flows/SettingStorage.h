#pragma once

#include "InstallCore/src/DataModel/SettingManager.h"
#include "QDXInstaller/src/Common/RoostClient.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

namespace Installer {

// Hands the facts of this installation to the product: the file "install_settings.json" for a fresh install,
// direct writes through the product settings client for an over-install.
class SettingStorage {
public:
    static constexpr const wchar_t* kFileName = L"install_settings.json";
    static constexpr int kProductWriteAttempts = 5;

    SettingStorage() = default;
    SettingStorage(const SettingStorage&) = delete;
    SettingStorage& operator=(const SettingStorage&) = delete;
    virtual ~SettingStorage() = default;

    // Writes the file (UTF-8, replaced as a whole) into `folder`, which must be a checked folder of root; returns
    // its path, or an empty text when it could not be written (logged).
    virtual std::wstring WriteInstallSettingsFile(const InstallCore::SettingManager& settings,
                                                  const std::wstring& folder);
    // Up to five attempts; the outcome of the last. Without a client nothing is tried and the result is
    // "not connected".
    virtual std::error_code WriteSettingsToProduct(const InstallCore::SettingManager& settings,
                                                   RoostClient* client);
    // True when the setting became readable before the time-out; the first read happens at once.
    virtual bool WaitForSetting(RoostClient* client, const std::wstring& name, std::int64_t timeoutSeconds,
                                std::int64_t intervalSeconds);

    // The file's JSON text (without the file).
    static std::wstring InstallSettingsJson(const InstallCore::SettingManager& settings, const std::wstring& now);
    // Now in UTC as "YYYY-MM-DD hh:mm:ss.0".
    static std::wstring TimeText(std::chrono::system_clock::time_point time);

protected:
    virtual void Pause(std::chrono::seconds interval);
    virtual std::chrono::steady_clock::time_point SteadyNow();
};

}  // namespace Installer
