#pragma once

#include <cstdint>
#include <string>

namespace Installer {

// One failure of an installation; the last one of a run becomes the payload of "Install.Failed".
struct InstallError {
    // Kinds of failure (ErrorType).
    static constexpr std::int32_t kNoRecord = 0;
    static constexpr std::int32_t kAppPackage = 1;
    static constexpr std::int32_t kQuery = 2;
    static constexpr std::int32_t kDownload = 3;
    static constexpr std::int32_t kExtract = 4;
    static constexpr std::int32_t kInstall = 5;
    static constexpr std::int32_t kServiceStartup = 6;
    static constexpr std::int32_t kEngine = 7;
    static constexpr std::int32_t kSaveSettings = 8;
    // The installation's road could not be recorded, so the engine never ran (result 600, as any kind outside 1-6).
    static constexpr std::int32_t kRoadRecord = 9;

    std::wstring DebugInfo;
    std::int32_t Error = 0;
    std::int32_t ErrorType = 0;
};

}  // namespace Installer
