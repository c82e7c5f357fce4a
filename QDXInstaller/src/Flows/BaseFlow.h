#pragma once

#include "InstallCore/include/WebView/IWebViewFlow.h"
#include "InstallCore/src/DataModel/EventManager.h"
#include "InstallCore/src/DataModel/ResourceManager.h"
#include "InstallCore/src/DataModel/SettingManager.h"
#include "InstallCore/src/Utility/FileSystem/ProcessDirectoryCleanup.h"
#include "InstallCore/src/UpdateCheck/UpdateCheck.h"
#include "QDXInstaller/src/Flows/ComponentManager.h"
#include "QDXInstaller/src/Flows/InstallError.h"
#include "QDXInstaller/src/Flows/PerformanceTimer.h"
#include "QDXInstaller/src/Flows/ProductQuerySettings.h"
#include "QDXInstaller/src/Flows/ZrtUninstaller.h"
#include "QDXInstaller/src/Installer/InstallRoadRecord.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace Installer {

// The steps every flow shares: the four prerequisite checks, the installation, the over-installation and the
// clean-up after a failed installation. Each step runs on the calling thread, raises ".Started", then
// ".Succeeded" or ".Failed" with a JSON payload, and returns whether it succeeded. The derived flow decides
// which steps run and in which order.
class BaseFlow : public InstallCore::IWebViewFlow {
public:
    static constexpr const wchar_t* kSecureFolder = L"Corvane\\qdx";
    static constexpr const wchar_t* kCleanupKey = L"Software\\Corvane\\QDX\\Cleanup";
    static constexpr const wchar_t* kCleanupProgram = L"cv-update.exe";
    static constexpr const wchar_t* kCleanupArguments = L"/cleanup";
    static constexpr std::int64_t kCleanupWaitMilliseconds = 60000;

    BaseFlow(ComponentManager& components, InstallCore::ResourceManager& resources,
             InstallCore::SettingManager& settings, InstallCore::EventManager& events);
    BaseFlow(const BaseFlow&) = delete;
    BaseFlow& operator=(const BaseFlow&) = delete;

    bool GetResource(const wchar_t* path, const std::uint8_t*& data, std::uint32_t& size) override;
    void Reserved(void* unused) override;
    bool GetString(const wchar_t* id, wchar_t*& text) override;
    void FreeString(wchar_t* text) override;
    void ScriptNotify(const wchar_t* message) override;
    void ReleasePresenter() override;
    ~BaseFlow() override;
    // The product's clean-up command from the registry, its program signed by the maker.
    virtual bool Cleanup(std::wstring& program, std::wstring& arguments);

    bool CheckOS();
    bool CheckOverInstall();
    bool CheckInternalProducts();
    bool CheckExternalProducts();
    // One installation at a time per flow: a second start while one runs answers false at once, raising nothing.
    bool Install();
    bool OverInstall();
    void UninstallZrt();
    void RunCleanupCommand();

    std::uint32_t GetInstallAttempts() const { return installAttempts_.load(); }
    // A flow replaced by another leaves the program's folder to its successor.
    void KeepProcessDirectory() { processDirectoryCleanup_.enabled = false; }

    // The product query and engine run of an installation.
    bool CheckRequiredSettings(std::vector<InstallError>& errors, ProductQuerySettings& query);
    bool QueryProduct(std::vector<std::wstring>& locations, std::vector<InstallError>& errors,
                      ProductQuerySettings& query, const std::shared_ptr<InstallCore::UpdateCheck>& updateCheck);
    bool RunInstallEngine(std::vector<InstallError>& errors, const ProductQuerySettings& query,
                          const std::vector<std::wstring>& locations);
    bool SaveInstallSettings(const std::shared_ptr<InstallCore::UpdateCheck>& updateCheck,
                             std::vector<InstallError>& errors, const ProductQuerySettings& query);
    // Variables from the "InstallScriptVariables." settings, names upper-cased without the prefix.
    static void AddAutomationScriptVariables(InstallCore::ScriptVariables& variables,
                                             const InstallCore::SettingManager& settings);
    static void AddScriptVariable(const std::string& prefix, InstallCore::ScriptVariables& variables,
                                  const std::string& key, const std::wstring& value);

protected:
    void Raise(const char* event, const std::wstring& payload = std::wstring());
    void ReportInstallSuccess(PerformanceTimerGuard& timer);
    void ReportInstallFailure(PerformanceTimerGuard& timer, std::vector<InstallError>& errors);
    void ReportOverInstallFailure(std::int32_t error, const std::wstring& tag, std::error_code code);
    // Where the installer keeps its files of this run and where the offline product lies; tests point them
    // elsewhere.
    virtual std::wstring CacheFolder();
    virtual std::wstring ProductFolder();
    // The record of a road an earlier run began and did not complete, when it is this product's (logged when
    // found).
    std::optional<InstallRoadRecord::Entry> InterruptedRoad();
    // Records the road about to be taken; false (logged) when it cannot be, and then the road must not be taken;
    // `error` then holds the system's code of the cause.
    bool RecordRoad(InstallRoadRecord::Road road, std::error_code& error);
    void CompleteRoad(InstallRoadRecord::Road road);

    ComponentManager& components_;
    InstallCore::ResourceManager& resources_;
    InstallCore::SettingManager& settings_;
    InstallCore::EventManager& events_;

private:
    // Declared first, so destroyed last: the program's folder goes after everything below.
    InstallCore::ProcessDirectoryCleanup processDirectoryCleanup_{true, L"QDXInstallerTemp"};
    std::mutex stepLock_;
    std::atomic<std::uint32_t> installAttempts_{0};
    std::wstring zrtVersion_;
    std::wstring zrtUpdaterPath_;
    std::unique_ptr<ZrtUninstaller> zrtUninstaller_;
};

// The folder of the offline product: the installer's own folder joined with "Product".
std::wstring GetProductFolder();

}  // namespace Installer
