#pragma once

#include "InstallCore/src/DataModel/ResourceManager.h"
#include "InstallCore/src/DataModel/SettingManager.h"
#include "InstallCore/src/DataModel/SettingParser.h"
#include "QDXInstaller/src/Common/InstallerTelemetry.h"
#include "QDXInstaller/src/Flows/WebViewAppController.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace flow_test_support {

// The settings and resource models a controller borrows.
class Models {
public:
    Models() {
        parser_.Initialize();
        settings.Initialize();
    }
    ~Models() {
        settings.Uninitialize();
        parser_.Uninitialize();
    }

private:
    InstallCore::SettingParser parser_;

public:
    InstallCore::SettingManager settings{parser_};
    InstallCore::ResourceManager resources;
};

struct CheckpointRecord {
    std::int32_t result;
    std::wstring name;
    std::uint32_t metric;
    std::wstring data;
    bool operator==(const CheckpointRecord&) const = default;
};

// The installer telemetry with its checkpoints recorded: the analytics engine behind it is not part of the program,
// so nothing else would show them. Its destructor removes empty product keys: keep it inside a machine root.
class RecordingCheckpoints : public Installer::InstallerTelemetry {
public:
    explicit RecordingCheckpoints(const InstallCore::SettingManager& settings) : InstallerTelemetry(settings) {}
    void Checkpoint(std::int32_t result, const std::wstring& name, std::uint32_t metric,
                    const std::wstring& data) override {
        std::scoped_lock lock(lock_);
        records_.push_back({result, name, metric, data});
    }
    std::vector<CheckpointRecord> Records() {
        std::scoped_lock lock(lock_);
        return records_;
    }
    void Clear() {
        std::scoped_lock lock(lock_);
        records_.clear();
    }

private:
    std::mutex lock_;
    std::vector<CheckpointRecord> records_;
};

// Runs and waits for every delivery triggered so far, as the entry does at the end of a run.
inline void Drain(Installer::WebViewAppController& controller) {
    InstallCore::EventManager* events = controller.GetEventManager();
    while (events != nullptr && events->HasPendingJobs()) events->RunPendingJobs();
}

}  // namespace flow_test_support
