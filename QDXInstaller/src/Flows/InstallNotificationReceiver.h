#pragma once

#include "InstallCore/include/InstallEngine/InstallEngineNotify.h"
#include "InstallCore/src/DataModel/EventManager.h"
#include "InstallCore/src/DataModel/SettingManager.h"
#include "QDXInstaller/src/Flows/InstallEnvironment.h"
#include "QDXInstaller/src/Flows/InstallError.h"
#include "QDXInstaller/src/Flows/ProgressUpdate.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Installer {

// The install engine's notification sink for one engine run: one overall percentage over all instruction files
// that never goes down ("Install.Progress.Update"), the errors that describe a failure, the script variables
// copied into settings and the timings of the download and install phases. Expects one call at a time.
class InstallNotificationReceiver : public InstallCore::InstallEngineNotify {
public:
    static constexpr const char* kProgressEvent = "Install.Progress.Update";

    InstallNotificationReceiver(InstallCore::EventManager& events, InstallCore::SettingManager& settings,
                                std::int32_t fileCount);
    ~InstallNotificationReceiver() override;

    void OnProgress(std::int32_t phase, std::int32_t percent) override;
    void OnError(std::int32_t kind, std::int32_t detail) override;
    bool OnErrorRetry(std::int32_t kind, std::int32_t detail) override;
    void OnAppxInstalled(const std::wstring& packageFamilyName) override;
    void OnInstructionError(const std::wstring& instruction, std::int32_t code,
                            const InstallCore::InstructionAttributes& attributes, bool ignorable) override;

    void SetEnvironment(std::shared_ptr<InstallEnvironment> environment);
    // A new instruction file begins: its phases start again from nothing while the file index advances.
    void BeginInstructionFile();
    void SendFinalProgress();
    // Replaces `errors` by the recorded ones with the last turned into one record that names the phase.
    void ComposeFailureRecord(std::vector<InstallError>& errors, std::int32_t exitCode);

    std::int32_t KeptMaximum() const { return keptMaximum_; }

private:
    struct Phase {
        float weight;
        const wchar_t* name;
        std::int32_t errorType;  // 0: taken from the last error record
        float contribution = 0.0f;
    };
    struct PhaseTimer {
        std::int64_t elapsedMilliseconds = 0;
        std::chrono::steady_clock::time_point start;
    };

    void SetPhaseProgress(std::int32_t phase, std::int32_t percent);
    void CheckWebViewRequirement(std::int32_t phase);
    void RefreshProductInfo();
    void RecordEngineError(std::int32_t kind, std::int32_t detail);
    Phase* FindPhase(std::int32_t phase);

    ProgressUpdate progress_;
    std::vector<InstallError> errors_;
    std::int32_t lastPhase_ = 0;
    std::int32_t lastPercent_ = 0;
    std::int32_t keptMaximum_ = 0;
    std::int32_t fileCount_;
    std::int32_t fileIndex_ = 0;
    std::array<Phase, 5> phases_;
    std::map<std::int32_t, PhaseTimer> timers_;
    InstallCore::EventManager& events_;
    InstallCore::SettingManager& settings_;
    std::shared_ptr<InstallEnvironment> environment_;
    std::atomic<bool> productInfoPending_{true};
};

}  // namespace Installer
