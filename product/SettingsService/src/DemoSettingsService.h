#pragma once

#include "product/SettingsService/src/DemoSettingsController.h"
#include "product/SettingsService/src/DemoSettingsStore.h"

#include "platform/com/ComLocalServer.h"

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace QdxDemo {

struct DemoSettingsServiceOptions {
    std::string socketName = "qdx-demo-settings";
    std::filesystem::path dataFolder;   // empty: <ProgramData>/Corvane/QDX
    std::wstring fallbackVersion;       // answered when the registry holds no product version
};

// The running service: its store, its controller and the listening socket. Only root callers are served.
class DemoSettingsService {
public:
    static constexpr const wchar_t* kProductKey = L"SOFTWARE\\Corvane\\QDX";
    static constexpr const wchar_t* kVersionValue = L"version";

    static std::unique_ptr<DemoSettingsService> Start(const DemoSettingsServiceOptions& options,
                                                      DemoSettingsController::LaunchLog launchLog,
                                                      std::error_code& error);
    ~DemoSettingsService();

    // The product's version as its installation recorded it in the registry; empty when there is none.
    static std::wstring RegisteredVersion();

private:
    DemoSettingsService() = default;

    std::unique_ptr<DemoSettingsStore> store_;
    platform::ComPtr<DemoSettingsController> controller_;
    std::unique_ptr<platform::ComLocalServer> server_;
};

}  // namespace QdxDemo
