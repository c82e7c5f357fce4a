/*
 * Chooses a program path: the one in the machine registry if it is absolute, else the default name
 * under System32. A failed open or query also ends in the default.
 */
#include "InstallCore/src/AppxInstaller/ProvisionerSetting.h"

#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/text/TextEncoding.h"

#include <string>

namespace InstallCore {

std::filesystem::path ProvisionerSetting::Program() {
    CoreTech_mini::CRegKey key;
    std::wstring program;
    if (key.Open(platform::HKEY_LOCAL_MACHINE, kKey, platform::KEY_READ) == platform::ERROR_SUCCESS &&
        key.QueryStringValue(kValue, program) == platform::ERROR_SUCCESS) {
        while (!program.empty() && program.back() == L'\0') program.pop_back();
        // Trailing NULs are already stripped, so a value of nothing else counts as empty.
        if (!program.empty() && program.front() == L'/') return platform::WideToUtf8(program);
    }
    return platform::MachinePath(platform::MachinePlace::System32) / kDefaultName;
}

}  // namespace InstallCore
