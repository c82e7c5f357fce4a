#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace InstallCore {

// The attributes of a failed script command, substitutions expanded.
using InstructionAttributes = std::unordered_map<std::wstring, std::wstring>;

// Stages of OnProgress; 0 is a SETPROGRESS whose type is none of these.
enum InstallStage : std::int32_t {
    kStageOther = 0,
    kStageInitialize = 1,
    kStageDownload = 2,
    kStageExtract = 3,
    kStageInstall = 4,
    kStageLaunch = 5,
};

// Source of OnError and OnErrorRetry: app-package deployment is the only one.
inline constexpr std::int32_t kErrorSourceAppPackage = 1;

// What a running script tells the installer. Every call comes on the thread that runs the script. Keep the slot
// order.
class InstallEngineNotify {
public:
    virtual ~InstallEngineNotify() = default;
    virtual void OnProgress(std::int32_t stage, std::int32_t percent) = 0;
    virtual void OnError(std::int32_t source, std::int32_t code) = 0;
    // True: try again.
    virtual bool OnErrorRetry(std::int32_t source, std::int32_t code) = 0;
    virtual void OnAppxInstalled(const std::wstring& packageFamilyName) = 0;
    virtual void OnInstructionError(const std::wstring& command, std::int32_t exitCode,
                                    const InstructionAttributes& attributes, bool ignorable) = 0;
};

}  // namespace InstallCore
