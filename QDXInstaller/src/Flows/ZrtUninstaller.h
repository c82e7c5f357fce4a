#pragma once

#include "InstallCore/src/DataModel/EventManager.h"
#include "InstallCore/src/DataModel/SettingManager.h"
#include "QDXInstaller/src/Flows/ZrtMigrationSettings.h"
#include "platform/event/NamedEvent.h"
#include "platform/process/Process.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace Installer {

// Removes the maker's older product after the new one was installed over it: marks the uninstall (registry value
// and a machine-wide event that keeps a second installer out), waits for a running update of the older product,
// remaps its users' shortcuts, then runs its own uninstaller and waits for it. Every step is reported through
// "UninstallZRT.Launched" / "UninstallZRT.Failed" with a payload word followed by the older product's version.
// Nothing here fails the installation.
class ZrtUninstaller {
public:
    static constexpr const wchar_t* kStateKey = L"SOFTWARE\\Corvane\\HVC";
    static constexpr const wchar_t* kStateValue = L"UnInstallInProgress";
    static constexpr const wchar_t* kUninstallEvent = L"Global\\{1DC28403-5BF7-4B2F-A826-EE5336CDFBBD}_uninstall";
    static constexpr const wchar_t* kUpdateEvent = L"Global\\{69F76ED8-5331-47BA-96D9-432ED6029219}default";
    static constexpr const wchar_t* kUninstallSwitch = L"/silentuninstall";

    // Called between two looks for the running update, with the number of the look that found it; sleeps.
    using Pause = std::function<void(std::uint32_t attempt, std::chrono::milliseconds pause)>;

    ZrtUninstaller(InstallCore::EventManager& events, InstallCore::SettingManager& settings);
    ZrtUninstaller(const ZrtUninstaller&) = delete;
    ZrtUninstaller& operator=(const ZrtUninstaller&) = delete;
    ~ZrtUninstaller();

    void RunZrtUninstall(const std::wstring& uninstallerPath, const std::wstring& version);
    // The shortcut remapping alone; may throw.
    void RemapZrtShortcuts();

    void SetPauseForTesting(Pause pause) { pause_ = std::move(pause); }
    const ZrtMigrationSettings& Waits() const { return waits_; }

private:
    bool MarkUninstallStarted();
    bool WaitForZrtUpdate();
    void LaunchZrtUninstaller();
    void WaitForZrtUninstaller();
    void SetUninstallInProgress(platform::DWORD value);
    void Report(const char* event, const wchar_t* word);

    InstallCore::EventManager& events_;
    InstallCore::SettingManager& settings_;
    ZrtMigrationSettings waits_;
    Pause pause_;
    std::wstring version_;
    std::wstring uninstallerPath_;
    platform::NamedEvent uninstallEvent_;
    platform::Process uninstaller_;
};

}  // namespace Installer
