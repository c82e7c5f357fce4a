#include "QDXInstaller/src/Flows/SettingStorage.h"

#include "InstallCore/src/Utility/JSONParser.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Common/InstallerSettingReaders.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"
#include "core_tech/format.h"
#include "platform/filesystem/AtomicFile.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/text/TextEncoding.h"

#include <exception>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

namespace Installer {
namespace {

std::wstring Entry(const wchar_t* key, const std::wstring& value) {
    InstallCore::JSONParser entry;
    entry.SetString(L"key", key);
    InstallCore::JSONParser values;
    values.SetString(L"value", value);
    entry.SetValueFromJson(L"values", values.ToString());
    return entry.ToString();
}

}  // namespace

std::wstring SettingStorage::TimeText(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto days = floor<std::chrono::days>(seconds);
    const year_month_day date{days};
    const hh_mm_ss<std::chrono::seconds> clock{seconds - days};
    return core_tech::v1::format_wide_flagged(L"%04d-%02u-%02u %02d:%02d:%02d.0", static_cast<int>(date.year()),
                                              static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                              static_cast<int>(clock.hours().count()),
                                              static_cast<int>(clock.minutes().count()),
                                              static_cast<int>(clock.seconds().count()));
}

std::wstring SettingStorage::InstallSettingsJson(const InstallCore::SettingManager& settings, const std::wstring& now) {
    std::vector<std::pair<const wchar_t*, std::wstring>> entries = {
        {L"product_install_date", now},
        {L"product_install_type",
         GetBoolSetting(settings, "OEM.FactoryMode") ? L"pre_installed_build" : L"direct_install"},
        {L"product_install_media", GetBoolSetting(settings, "Installer.OfflineMode") ? L"local" : L"web"},
        {L"subscription_flow", GetBoolSetting(settings, "Installer.TechbenchMode") ? L"techbench" : L""},
        {L"product_acquisition_flow", GetInstallType(settings)},
    };
    if (GetBoolSetting(settings, "Installer.ShowEULA")) {
        entries.emplace_back(L"euladate", now);
        std::wstring eulaVersion;
        if (settings.GetString("Product.EULAVersion", eulaVersion)) {
            entries.emplace_back(L"installer.eula_version", eulaVersion);
        }
    }
    InstallCore::JSONParser document;
    for (const auto& [key, value] : entries) document.AppendJsonToArray(L"settings", Entry(key, value));
    return document.ToString();
}

std::wstring SettingStorage::WriteInstallSettingsFile(const InstallCore::SettingManager& settings,
                                                      const std::wstring& folder) {
    try {
        const std::wstring json = InstallSettingsJson(settings, TimeText(std::chrono::system_clock::now()));
        // A document that did not serialise is no file: an empty one would stand for settings never written.
        if (json.empty()) {
            CORE_LOG(4, L"Failed to generate install setting file. Error: %hs", "the settings did not serialise");
            return {};
        }
        const std::string content = platform::WideToUtf8(json);
        std::wstring path = folder;
        if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'/';
        path += kFileName;
        // The folder is opened through a walk that follows no link; the file is written through its descriptor.
        std::error_code error;
        platform::CheckedFolderOptions folderOptions;
        folderOptions.createMissing = false;
        const platform::UniqueFd folderFd =
            platform::OpenCheckedAbsoluteFolder(std::filesystem::path(folder), folderOptions, error);
        if (!folderFd.IsValid()) {
            CORE_LOG(4, L"Failed to generate install setting file. Error: %hs", error.message().c_str());
            return {};
        }
        platform::AtomicFileOptions fileOptions;
        fileOptions.mode = 0644;
        // The run's own cache folder goes at its end (after a crash, at the next start): a flush buys nothing.
        fileOptions.flushToDisk = false;
        if (!platform::WriteFileAtomically(folderFd.Get(), platform::WideToUtf8(kFileName), content, fileOptions,
                                           error)) {
            CORE_LOG(4, L"Failed to generate install setting file. Error: %hs", error.message().c_str());
            return {};
        }
        CORE_LOG(6, L"Saved install settings to file: %ls", path.c_str());
        return path;
    } catch (const std::exception& exception) {
        CORE_LOG(4, L"Failed to generate install setting file. Error: %hs", exception.what());
        return {};
    }
}

std::error_code SettingStorage::WriteSettingsToProduct(const InstallCore::SettingManager& settings,
                                                       RoostClient* client) {
    if (client == nullptr) {
        CORE_LOG(4, L"No product settings client; settings are not written to the product");
        return std::make_error_code(std::errc::not_connected);
    }
    const RoostClient::Entries entries = {
        {L"subscription_flow", GetBoolSetting(settings, "Installer.TechbenchMode") ? L"techbench" : L""},
        {L"product_acquisition_flow", GetInstallType(settings)},
        {L"over_install_date_time", TimeText(std::chrono::system_clock::now())},
    };
    std::error_code result;
    for (int attempt = 1; attempt <= kProductWriteAttempts; ++attempt) {
        result = client->WriteSettings(entries);
        if (!result) {
            CORE_LOG(6, L"Successfully wrote settings to product. Attempt: %d", attempt);
            break;
        }
        CORE_LOG(6, L"Failed to write settings to product. Attempt: %d", attempt);
    }
    return result;
}

bool SettingStorage::WaitForSetting(RoostClient* client, const std::wstring& name,
                                    std::int64_t timeoutSeconds, std::int64_t intervalSeconds) {
    CORE_LOG(6, L"Wait for setting %ls to be available in the product", name.c_str());
    if (client == nullptr) return false;
    const auto start = SteadyNow();
    while (SteadyNow() - start <= std::chrono::seconds(timeoutSeconds)) {
        std::wstring value;
        if (!client->GetSetting(name, value)) {
            CORE_LOG(6, L"Setting %ls is now available in the product", name.c_str());
            return true;
        }
        CORE_LOG(6, L"Setting %ls is not present in the product. Continue to wait", name.c_str());
        Pause(std::chrono::seconds(intervalSeconds));
    }
    return false;
}

void SettingStorage::Pause(std::chrono::seconds interval) {
    std::this_thread::sleep_for(interval);
}

std::chrono::steady_clock::time_point SettingStorage::SteadyNow() {
    return std::chrono::steady_clock::now();
}

}  // namespace Installer
