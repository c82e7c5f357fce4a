#include "JavaScript/Scriptable/Plugins/RegistryPath.h"

#include <array>
#include <string_view>
#include <utility>

namespace Corvane::Script {

std::optional<RegistryPath> ParseRegistryPath(const std::wstring& path) {
    static const std::array<std::pair<std::wstring_view, platform::HKEY>, 4> kRoots = {{
        {L"HKLM", platform::HKEY_LOCAL_MACHINE},
        {L"HKCU", platform::HKEY_CURRENT_USER},
        {L"HKU", platform::HKEY_USERS},
        {L"HKCR", platform::HKEY_CLASSES_ROOT},
    }};
    const std::size_t separator = path.find(L'\\');
    const std::wstring_view first = std::wstring_view(path).substr(0, separator);
    for (const auto& [name, root] : kRoots) {
        if (first != name) continue;
        RegistryPath parsed{root, {}};
        if (separator != std::wstring::npos) parsed.subKey = path.substr(separator + 1);
        return parsed;
    }
    return std::nullopt;
}

}  // namespace Corvane::Script
