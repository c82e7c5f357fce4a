#pragma once

#include <atomic>
#include <mutex>

namespace InstallCore::Internal {

// The life cycle every framework manager shares: constructed idle, made usable by Initialize (which runs
// OnInitialize once), reset by Uninitialize (which runs OnUninitialize). Failures are false results; nothing
// here throws or logs. The virtual functions are declared in their fixed slot order; keep it when adding.
class Manager {
public:
    Manager() = default;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    virtual ~Manager();

    // True when this call initialised the object; false when it already was, or when OnInitialize failed.
    virtual bool Initialize();
    // True when this call ran OnUninitialize; false when the object was not initialised.
    virtual bool Uninitialize();
    virtual bool IsInitialized() const;

protected:
    // Run while the manager mutex is held.
    virtual bool OnInitialize() = 0;
    virtual void OnUninitialize() = 0;

private:
    std::mutex managerMutex_;
    // Read without the mutex by IsInitialized.
    std::atomic<bool> initialized_{false};
};

}  // namespace InstallCore::Internal
