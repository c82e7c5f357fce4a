#pragma once

#include "InstallCore/src/DataModel/SettingManager.h"
#include "InstallCore/src/Telemetry/TelemetryCore.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Installer {

// The installer's telemetry: the start, cancellation and completion of an installation and the checkpoints on the
// way, each sent as one analytics event with the installer's common dimensions. Nothing is sent (or logged per
// event) unless StartTelemetry started the engine. User profile folders are replaced by "{user}" in the texts
// that can carry paths: the command line and the details of every event.
class InstallerTelemetry : public InstallCore::TelemetryCore {
public:
    static constexpr const wchar_t* kProductAbbreviation = L"QDX";
    static constexpr const wchar_t* kInstallerVersion = L"16.3.101.1";

    // The setting manager is borrowed and must outlive this object.
    explicit InstallerTelemetry(const InstallCore::SettingManager& settings);
    // Shuts the engine down, then removes the product's registry key and its parent when they are empty.
    ~InstallerTelemetry() override;

    void UpdateContext() override;
    bool SendEvent(const Context& dimensions) override;

    virtual void InstallationStart(std::int32_t resultCode);
    virtual void InstallationCancel(std::int32_t resultCode, const std::wstring& details);
    virtual void InstallationComplete(std::int32_t resultCode, const std::wstring& details);
    virtual void Checkpoint(std::int32_t resultCode, const std::wstring& name, std::uint32_t metric,
                            const std::wstring& data);

    // False when the cache folder is empty or the engine did not start.
    bool StartTelemetry(const std::wstring& cacheFolder);
    // StartTelemetry on a thread of its own: the engine's start (its script loaded and run) goes on while the caller
    // works. Events made meanwhile keep their order and go once the engine has started; they are dropped, as
    // without a start, when it fails. False when the cache folder is empty.
    bool StartTelemetryInBackground(const std::wstring& cacheFolder);
    // Adds the common dimensions and hands the event over; true when it was handed over.
    bool AddCommonDimensions(const std::wstring& eventName, std::int32_t resultCode, const std::wstring& label,
                             const std::wstring& details, Context& dimensions);

protected:
    // The process's command line as one text (empty when it cannot be read).
    virtual std::wstring ProcessCommandLine();

private:
    // An event as its caller made it, with what its failure is logged with.
    struct MadeEvent {
        std::wstring eventName;
        std::int32_t resultCode = 0;
        std::wstring label;
        std::wstring details;
        Context dimensions;
    };

    // Whether events are taken: the engine has started or is starting.
    bool Accepting() const { return started_ || starting_; }
    std::wstring Scrubbed(const std::wstring& text);
    void DeleteEmptyProductKeys();
    // Sends the event now, or keeps it for the end of a start in progress.
    bool HandOver(MadeEvent event);
    // The context, the event's dimensions over it, to the engine; logs a failure.
    bool Send(const MadeEvent& event);
    // The end of a background start: the kept events go, or are dropped when the engine did not start.
    void FinishStart();

    std::chrono::steady_clock::time_point constructed_ = std::chrono::steady_clock::now();
    const InstallCore::SettingManager& settings_;
    std::atomic<bool> started_{false};
    std::mutex startMutex_;
    std::atomic<bool> starting_{false};
    std::vector<MadeEvent> waiting_;  // under startMutex_
    std::thread starter_;
};

}  // namespace Installer
