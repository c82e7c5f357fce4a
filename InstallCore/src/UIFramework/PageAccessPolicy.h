#pragma once

#include <span>
#include <string>

namespace InstallCore {

// What the installation page may ask of the installer. The page runs in a process the desktop user controls,
// so every event and setting it names is checked against one fixed table; strings and resources are open.
class PageAccessPolicy {
public:
    enum class Access { TriggerEvent, SubscribeEvent, ReadSetting, WriteSetting };

    // A name, or a prefix when the pattern ends with '*'; compared without regard to ASCII case, as the event and
    // setting managers fold case.
    struct Rule {
        Access access;
        const wchar_t* pattern;
    };

    static std::span<const Rule> Rules();
    static bool IsAllowed(Access access, const std::wstring& name);
};

}  // namespace InstallCore
