#pragma once

#include "InstallCore/src/Telemetry/AnalyticsEngineFactory.h"
#include "InstallCore/src/Telemetry/IAnalyticsController.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace InstallCore {

// Prepares, starts and stops the embedded analytics engine and removes its registry key and folder when the
// installer ends. The engine comes from the registered AnalyticsEngineFactory; without one, Initialize fails at
// the script-engine probe and telemetry stays off.
class TelemetryCore {
public:
    using Context = std::unordered_map<std::wstring, std::wstring>;

    // The maker's host that serves product content to the engine. A reserved name: it fails without a lookup
    // unless the machine's content-update base URL setting points the engine elsewhere.
    static constexpr const wchar_t* kContentDownloadHost = L"content.corvane.invalid";

    TelemetryCore() = default;
    TelemetryCore(const TelemetryCore&) = delete;
    TelemetryCore& operator=(const TelemetryCore&) = delete;
    virtual ~TelemetryCore();

    // An empty cache path keeps the one stored before; a separator is appended when the path has none at its end.
    virtual void InitSettings(const std::wstring& productName, const std::wstring& cachePath, bool cleanupOnShutdown);
    // True when the engine was started.
    virtual bool Initialize(bool registerContextStore);
    // Stops the engine and, with clean-up on, removes its key and folder; does nothing unless started. Throws
    // std::system_error when the registry root cannot be opened.
    virtual void Shutdown();
    // Runs under the lock right before GetContext copies the map, so a derived class can refresh it.
    virtual void UpdateContext();
    virtual Context GetContext();
    virtual bool SendEvent(const Context& dimensions) = 0;
    // True when the engine's script host can run on one of the JavaScript engines it knows.
    virtual bool DetectScriptEngine();
    virtual void CreateController(const std::wstring& basePath, const std::wstring& baseRegistryKey);

    bool IsStarted() const;
    bool ScriptEngineFound() const;
    std::wstring RegistryPath() const;
    std::wstring CachePath() const;
    std::wstring BasePath() const;
    bool CleanupOnShutdown() const;

protected:
    // Taken by every operation; derived classes hold it while they hand an event to the engine.
    std::recursive_mutex& Mutex() const { return mutex_; }
    // Under Mutex(): the controller made by Initialize (empty before and after), and the factory that made it.
    const std::shared_ptr<IAnalyticsController>& Controller() const { return controller_; }
    const std::shared_ptr<AnalyticsEngineFactory>& EngineFactory() const { return factory_; }
    Context& ContextMap() { return context_; }

private:
    void RemoveEngineRegistryKey();
    void RemoveEngineFolder();

    bool started_ = false;
    bool scriptEngineFound_ = false;
    std::shared_ptr<IAnalyticsController> controller_;
    bool cleanupOnShutdown_ = true;
    Context context_;
    std::wstring productName_;
    std::wstring registryPath_;
    std::wstring cachePath_;
    std::wstring basePath_;
    std::shared_ptr<AnalyticsEngineFactory> factory_;
    mutable std::recursive_mutex mutex_;
};

}  // namespace InstallCore
