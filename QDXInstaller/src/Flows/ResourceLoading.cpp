#include "QDXInstaller/src/Flows/ResourceLoading.h"

#include <filesystem>
#include <system_error>

#include "InstallCore/src/DataModel/MemoryStream.h"
#include "InstallCore/src/Utility/Process/CurrentProcess.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"
#include "platform/text/TextEncoding.h"

namespace Installer {
namespace {

constexpr const wchar_t* kConfigurationFiles[] = {L"config\\ini\\config.ini", L"config\\ini\\precheck.ini"};

void AttachOptional(InstallCore::ResourceManager& resources, InstallCore::SettingManager& settings,
                    const wchar_t* archive, const std::wstring& folder) {
    if (!AttachResourceArchive(resources, archive, folder)) return;
    CORE_LOG(6, L"Load settings from config files from %ls", archive);
    static_cast<void>(LoadSettingsFromResources(resources, settings, true));
}

}  // namespace

bool AttachResourceArchive(InstallCore::ResourceManager& resources, const std::wstring& fileName,
                           const std::wstring& folder) {
    const std::wstring base = folder.empty() ? get_process_directory() : folder;
    if (base.empty()) {
        CORE_LOG(4, L"Couldn't find process directory.");
        return false;
    }
    const std::filesystem::path path =
        std::filesystem::path(platform::WideToUtf8(base)) / platform::WideToUtf8(fileName);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        CORE_LOG(6, L"Resource file doesn't exist: %ls", fileName.c_str());
        return false;
    }
    if (!resources.AddOverlay(platform::Utf8ToWide(path.native()))) {
        CORE_LOG(4, L"Failed to attach %ls", fileName.c_str());
        return false;
    }
    CORE_LOG(6, L"Resource file attached: %ls", fileName.c_str());
    return true;
}

bool LoadResources(InstallCore::ResourceManager& resources, InstallCore::SettingManager& settings) {
    return LoadResources(resources, settings, L"");
}

bool LoadResources(InstallCore::ResourceManager& resources, InstallCore::SettingManager& settings,
                   const std::wstring& folder) {
    if (!AttachResourceArchive(resources, kDefaultArchive, folder)) {
        CORE_LOG(4, L"Failed to load %ls", kDefaultArchive);
        return false;
    }
    if (!LoadSettingsFromResources(resources, settings, false)) {
        CORE_LOG(4, L"Failed to load default config files");
        return false;
    }
    AttachOptional(resources, settings, kOemArchive, folder);
    AttachOptional(resources, settings, kDevToolsArchive, folder);
    if (GetBoolSetting(settings, "Installer.AutomationMode")) {
        AttachOptional(resources, settings, kAutomationArchive, folder);
    }
    return true;
}

bool LoadSettingsFromResources(InstallCore::ResourceManager& resources, InstallCore::SettingManager& settings,
                               bool optional) {
    for (const wchar_t* name : kConfigurationFiles) {
        const std::uint8_t* data = nullptr;
        std::uint32_t size = 0;
        bool added = false;
        if (resources.GetFile(name, data, size) && size != 0) {
            // The stream reads the archive's bytes in place; the archive outlives the parse.
            InstallCore::MemoryStream stream(reinterpret_cast<const char*>(data), size);
            added = settings.AddOverlayFromStream(std::wstring(name), stream);
        }
        if (!added && !optional) {
            CORE_LOG(4, L"Failed to load configuration file: %ls", name);
            return false;
        }
    }
    return true;
}

}  // namespace Installer
