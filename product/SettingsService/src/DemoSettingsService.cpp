/*
 * Assembles the settings service from the data folder, the store, the controller and the local COM
 * server, and takes it down in reverse. The controller refers to the store without owning it, so
 * the store has to outlive it. Version reads go to the registry first and then to the configured
 * fallback.
 */
#include "product/SettingsService/src/DemoSettingsService.h"

#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"

#include <vector>

namespace QdxDemo {

// Asks for the type and size first, then for the data. A missing key, another type than REG_SZ or
// a failed second query gives an empty text.
std::wstring DemoSettingsService::RegisteredVersion() {
    platform::HKEY key = nullptr;
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kProductKey, 0,
                               platform::KEY_READ | platform::KEY_WOW64_64KEY, &key) != platform::ERROR_SUCCESS) {
        return {};
    }
    platform::DWORD type = 0;
    platform::DWORD size = 0;
    std::wstring version;
    if (platform::RegQueryValueEx(key, kVersionValue, nullptr, &type, nullptr, &size) == platform::ERROR_SUCCESS &&
        type == platform::REG_SZ) {
        std::vector<std::uint8_t> data(size);
        if (platform::RegQueryValueEx(key, kVersionValue, nullptr, &type, data.data(), &size) ==
            platform::ERROR_SUCCESS) {
            // The size is in bytes and may include the terminator: "1.2" stored with it takes 8
            // bytes, giving four units, of which the last is stripped.
            version = platform::Utf16LeBytesToWide(data.data(), size);
            while (!version.empty() && version.back() == L'\0') version.pop_back();
        }
    }
    platform::RegCloseKey(key);
    return version;
}

// On failure returns null with the failing step's error; whatever was already built is destroyed
// with the service pointer.
std::unique_ptr<DemoSettingsService> DemoSettingsService::Start(const DemoSettingsServiceOptions& options,
                                                                DemoSettingsController::LaunchLog launchLog,
                                                                std::error_code& error) {
    const std::filesystem::path folder = options.dataFolder.empty()
                                             ? platform::MachinePath(platform::MachinePlace::ProgramData) / "Corvane" / "QDX"
                                             : options.dataFolder;
    platform::CheckedFolderOptions folderOptions;
    folderOptions.mode = 0755;
    platform::UniqueFd data = platform::OpenCheckedAbsoluteFolder(folder, folderOptions, error);
    if (!data) return nullptr;
    std::unique_ptr<DemoSettingsService> service(new DemoSettingsService());
    service->store_ = DemoSettingsStore::Open(std::move(data), error);
    if (!service->store_) return nullptr;
    const std::wstring fallback = options.fallbackVersion;
    // Attach adopts the reference the controller is created with. The callback holds its own copy
    // of the fallback, since options need not outlive this call, and looks up the registry on each
    // read, so a newly recorded version shows without a restart.
    service->controller_ = platform::ComPtr<DemoSettingsController>::Attach(DemoSettingsController::Create(
        *service->store_,
        [fallback] {
            std::wstring version = RegisteredVersion();
            return version.empty() ? fallback : version;
        },
        std::move(launchLog)));
    // Comes last, so that the first request already finds a working store and controller.
    service->server_ = platform::ComLocalServer::Start(
        options.socketName, platform::ComPtr<platform::IController>::Share(service->controller_.Get()), 0, error);
    if (!service->server_) return nullptr;
    return service;
}

DemoSettingsService::~DemoSettingsService() {
    server_.reset();
    // Start may have failed before there was a controller. The explicit call ends the notifier
    // even if someone else still holds a reference.
    if (controller_) controller_->Shutdown();
}

}  // namespace QdxDemo
