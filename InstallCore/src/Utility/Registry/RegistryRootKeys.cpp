#include "InstallCore/src/Utility/Registry/RegistryRootKeys.h"

namespace InstallCore {

const std::map<std::wstring, platform::HKEY>& RegistryRootKeys() {
    // Built on first use: the predefined handles are themselves initialised at start-up.
    static const std::map<std::wstring, platform::HKEY> table{
        {L"HKEY_CLASSES_ROOT", platform::HKEY_CLASSES_ROOT},
        {L"HKEY_CURRENT_CONFIG", platform::HKEY_CURRENT_CONFIG},
        {L"HKEY_CURRENT_USER", platform::HKEY_CURRENT_USER},
        {L"HKEY_LOCAL_MACHINE", platform::HKEY_LOCAL_MACHINE},
        {L"HKEY_USERS", platform::HKEY_USERS},
    };
    return table;
}

platform::HKEY FindRegistryRootKey(const std::wstring& name) {
    const auto& table = RegistryRootKeys();
    const auto found = table.find(name);
    return found != table.end() ? found->second : nullptr;
}

}  // namespace InstallCore
