#include "InstallCore/src/InstallEngine/ServiceControlSetting.h"

#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/process/ServiceControl.h"
#include "platform/text/TextEncoding.h"

#include <string>

namespace InstallCore {

std::filesystem::path ServiceControlSetting::Program() {
    CoreTech_mini::CRegKey key;
    std::wstring program;
    if (key.Open(platform::HKEY_LOCAL_MACHINE, kKey, platform::KEY_READ) == platform::ERROR_SUCCESS &&
        key.QueryStringValue(kValue, program) == platform::ERROR_SUCCESS) {
        while (!program.empty() && program.back() == L'\0') program.pop_back();
        if (!program.empty() && program.front() == L'/') return platform::WideToUtf8(program);
    }
    return platform::kDefaultSystemctlPath;
}

}  // namespace InstallCore
