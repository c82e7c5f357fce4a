#pragma once

#include "platform/core/Win32Error.h"

#include <cstdint>

namespace InstallCore {

// Switches on the side-loading policy that lets all trusted apps deploy (HKLM
// SOFTWARE\Microsoft\Windows\CurrentVersion\AppModelUnlock, REG_DWORD "AllowAllTrustedApps" = 1, 64-bit view) and
// puts back what was there when it is destroyed: the old value, no value, or an empty key it created.
class AutoSideloadingEnabler {
public:
    static constexpr const wchar_t* kKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\AppModelUnlock";
    static constexpr const wchar_t* kValue = L"AllowAllTrustedApps";

    AutoSideloadingEnabler() = default;
    virtual ~AutoSideloadingEnabler();
    AutoSideloadingEnabler(const AutoSideloadingEnabler&) = delete;
    AutoSideloadingEnabler& operator=(const AutoSideloadingEnabler&) = delete;

    virtual platform::LSTATUS Enable();
    virtual platform::LSTATUS Restore();

private:
    bool keyCreated_ = false;
    std::uint32_t previousValue_ = 0;
    bool previousExisted_ = false;
    bool restored_ = false;
};

}  // namespace InstallCore
