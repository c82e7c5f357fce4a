#include "QDXInstaller/src/Flows/SilentFlow.h"

#include "Integration/core_log.h"
#include "QDXInstaller/src/Flows/ConsoleOutput.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"
#include "platform/text/AsciiText.h"

namespace Installer {
namespace {

constexpr const char* kOutputEvents[] = {
    "OS.Check.Started",       "OS.Check.Succeeded",     "OverInstall.Check.Started",
    "OverInstall.Check.Succeeded", "Internal.Product.Check.Started", "Internal.Product.Check.Succeeded",
    "External.Product.Check.Started", "External.Product.Check.Succeeded", "Install.Started",
    "Install.Succeeded",      "OverInstall.Started",    "OverInstall.Succeeded",
};
constexpr const char* kErrorEvents[] = {
    "OS.Check.Failed",   "OverInstall.Check.Failed", "Internal.Product.Check.Failed",
    "External.Product.Check.Failed", "Install.Failed", "OverInstall.Failed",
    "Cleanup.Started",   "Cleanup.Completed",        "Cleanup.Failed",
};
constexpr const char* kProgressEvent = "Install.Progress.Update";
// What a write to a closed standard stream answers (EBADF): there is no console to give the process.
constexpr long kNoConsoleError = 9;

}  // namespace

SilentFlow::SilentFlow(ComponentManager& components, InstallCore::ResourceManager& resources,
                       InstallCore::SettingManager& settings, InstallCore::EventManager& events)
    : BaseFlow(components, resources, settings, events) {}

SilentFlow::~SilentFlow() {
    for (auto& handle : subscriptions_) events_.Unsubscribe(handle);
    subscriptions_.clear();
    if (sequence_) sequence_->Close();
}

void SilentFlow::Start() {
    Start(true);
}

void SilentFlow::AttachConsole() {
    // The console of the parent is the one this process inherited on its standard streams.
    if (ConsoleOutput::IsAvailable()) return;
    CORE_LOG(4, L"Failed to allocate console. Error: %ld", kNoConsoleError);
}

void SilentFlow::Subscribe() {
    if (sequence_) return;
    sequence_ = std::make_shared<InstallCore::EventSequence>(
        [this](const std::string& name, const std::wstring& payload) { OnEvent(name, payload); });
    const auto add = [this](const char* name) {
        InstallCore::EventManager::ListenerHandle handle = events_.SubscribeInOrder(name, sequence_);
        if (handle) subscriptions_.push_back(std::move(handle));
    };
    for (const char* name : kOutputEvents) add(name);
    for (const char* name : kErrorEvents) add(name);
    add(kProgressEvent);
}

void SilentFlow::OnEvent(const std::string& name, const std::wstring& payload) {
    if (!console_.load()) return;
    if (name == "install.progress.update") {
        PrintProgress(payload);
        return;
    }
    bool error = false;
    for (const char* event : kErrorEvents) error = error || platform::FoldedAscii(event) == name;
    ConsoleOutput::WriteLine(error ? ConsoleOutput::Stream::Error : ConsoleOutput::Stream::Output,
                             PrintFlowEvent(name, payload));
}

void SilentFlow::Start(bool console) {
    int level = 0;
    if (!settings_.GetInt("Installer.SilentMode", level)) level = 0;
    if (console && level <= 1) {
        AttachConsole();
        console_.store(true);
    }
    Subscribe();

    if (!CheckOS()) {
        CORE_LOG(4, L"OS requirement check failed");
        return;
    }
    const bool externalCheckDisabled = GetBoolSetting(settings_, "Installer.ExternalIncompatCheckDisabled");
    const bool migration = GetBoolSetting(settings_, "Installer.MigrationMode");
    if (migration) {
        CORE_LOG(6, L"Disable checks for over-install and incompatible products due to migration mode");
    } else {
        if (!CheckOverInstall()) {
            CORE_LOG(6, L"Product is already installed");
            if (GetBoolSetting(settings_, "Installer.MsStoreMode")) return;
            CORE_LOG(6, L"Start overinstallation");
            if (OverInstall()) {
                CORE_LOG(6, L"Overinstallation succeeded");
            } else {
                CORE_LOG(4, L"Overinstallation failed");
            }
            return;
        }
        if (!CheckInternalProducts()) {
            CORE_LOG(4, L"Interal incompatible product check failed");
            return;
        }
        if (!externalCheckDisabled && !CheckExternalProducts()) {
            CORE_LOG(4, L"External incompatible product check failed");
            return;
        }
    }
    if (!Install()) {
        CORE_LOG(4, L"Product installation failed");
        return;
    }
    if (GetBoolSetting(settings_, "Installer.ZrtOverinstall") && !migration) {
        CORE_LOG(6, L"Launch ZRT uninstallation");
        UninstallZrt();
    }
    CORE_LOG(6, L"Silent flow completed successfully");
}

}  // namespace Installer
