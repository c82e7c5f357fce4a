#pragma once

#include "InstallCore/src/DataModel/EventSequence.h"
#include "QDXInstaller/src/Flows/BaseFlow.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace Installer {

// Runs a whole installation without a user interface on the calling thread: the OS check, then the
// over-install or the incompatible-product checks, then the installation. Its output besides the log is one
// console line per step event and per progress update, printed in the order the events were raised.
class SilentFlow : public BaseFlow {
public:
    SilentFlow(ComponentManager& components, InstallCore::ResourceManager& resources,
               InstallCore::SettingManager& settings, InstallCore::EventManager& events);
    // Unsubscribes and waits for a console line still being written.
    ~SilentFlow() override;

    void Start() override;
    // With console, the process's console is attached first (unless the silent level is above 1).
    void Start(bool console);
    virtual void AttachConsole();

    // The console text of a step event; empty when the event has none.
    static std::wstring PrintFlowEvent(const std::string& eventName, const std::wstring& payload);
    // The progress line of one "Install.Progress.Update" payload; empty when the payload is not JSON.
    static std::wstring ProgressLine(const std::wstring& payload);
    // Writes the progress line of the payload to standard output.
    static void PrintProgress(const std::wstring& payload);

private:
    void Subscribe();
    void OnEvent(const std::string& name, const std::wstring& payload);

    std::shared_ptr<InstallCore::EventSequence> sequence_;
    // Console lines are written only when the run asked for a console (silent level 1 with the console flag).
    std::atomic<bool> console_{false};
    std::vector<InstallCore::EventManager::ListenerHandle> subscriptions_;
};

}  // namespace Installer
