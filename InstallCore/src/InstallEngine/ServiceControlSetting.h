#pragma once

#include <filesystem>

namespace InstallCore {

// The systemctl program that service commands run: an absolute path in the machine setting
// HKLM\SOFTWARE\Corvane\XMLUpdater, value "SystemctlProgram" (REG_SZ; only root can write the machine store), else
// the distribution's path.
class ServiceControlSetting {
public:
    static constexpr const wchar_t* kKey = L"SOFTWARE\\Corvane\\XMLUpdater";
    static constexpr const wchar_t* kValue = L"SystemctlProgram";

    static std::filesystem::path Program();
};

}  // namespace InstallCore
