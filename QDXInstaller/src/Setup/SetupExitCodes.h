#pragma once

#include "platform/process/Process.h"

#include <cstdint>

// The setup program's exit codes; they share the installer's result-code space.
namespace Installer::SetupExitCode {

inline constexpr std::int32_t kStartedWithoutWait = 0;
inline constexpr std::int32_t kExtractionFailed = 101;
inline constexpr std::int32_t kInstallerLaunchFailed = 102;
inline constexpr std::int32_t kWaitFailed = 103;
inline constexpr std::int32_t kExitCodeUnreadable = 104;
inline constexpr std::int32_t kMigrationDataMissing = 105;
inline constexpr std::int32_t kMigrationDataNotCopied = 106;

// The range of installer codes passed on unchanged.
inline constexpr std::int32_t kLowestPassedOn = -1;
inline constexpr std::int32_t kHighestPassedOn = 10000;

// The setup program's code for the end of a wait on `install`: the installer's full code when it lies in
// -1..10000, 102 outside, 103 for a wait that timed out or failed.
std::int32_t FromInstallerWait(const platform::ProcessWaitResult& wait);

}  // namespace Installer::SetupExitCode
