#include "InstallCore/src/InstallEngine/RegistrarSetting.h"

#include "core-tech-mini/Registry/CRegKey.h"

namespace InstallCore {

std::optional<std::wstring> RegistrarSetting::Program() {
    CoreTech_mini::CRegKey key;
    if (key.Open(platform::HKEY_LOCAL_MACHINE, kKey, platform::KEY_READ) != platform::ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring program;
    if (key.QueryStringValue(kValue, program) != platform::ERROR_SUCCESS) return std::nullopt;
    while (!program.empty() && program.back() == L'\0') program.pop_back();
    if (program.empty() || program.front() != L'/') return std::nullopt;
    return program;
}

}  // namespace InstallCore
