#pragma once

#include <filesystem>

namespace InstallCore {

// The provisioner that system preparation runs in the place of the platform's shell: an absolute path in the
// machine setting HKLM\SOFTWARE\Corvane\XMLUpdater, value "ProvisionerProgram" (REG_SZ; only root can write the
// machine store), else qdx-provision in the layout's system folder.
class ProvisionerSetting {
public:
    static constexpr const wchar_t* kKey = L"SOFTWARE\\Corvane\\XMLUpdater";
    static constexpr const wchar_t* kValue = L"ProvisionerProgram";
    static constexpr const char* kDefaultName = "qdx-provision";

    static std::filesystem::path Program();
};

}  // namespace InstallCore
