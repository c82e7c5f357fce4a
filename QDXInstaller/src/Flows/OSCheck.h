#pragma once

#include "InstallCore/src/DataModel/SettingManager.h"

#include <cstdint>
#include <string>

namespace Installer {

// Whether this machine may receive the product: a 64-bit system, a workstation edition and a kernel at least as
// new as the configured minimum, each test relaxable by a setting. Made anew for every run.
class OSCheck {
public:
    // Codes of GetError.
    static constexpr int kNoError = 0;
    static constexpr int kServerNotSupported = 1;
    static constexpr int kMinimumVersionUnparsable = 2;
    static constexpr int kKernelTooOld = 3;
    static constexpr int k32BitNotSupported = 4;
    static constexpr int kArmKernelTooOld = 5;

    // The setting manager is borrowed for the life of the check.
    explicit OSCheck(const InstallCore::SettingManager& settings);
    OSCheck(const OSCheck&) = delete;
    OSCheck& operator=(const OSCheck&) = delete;

    virtual ~OSCheck() = default;
    // True when every test passes; otherwise false with the error code set.
    virtual bool Check();
    // The code of the last Check (0 before any).
    virtual int GetError();

    struct KernelVersion {
        std::uint32_t major = 0;
        std::uint32_t minor = 0;
        std::uint32_t build = 0;
    };
    // Exactly three dot-separated parts, each read like the standard string-to-unsigned-long conversion of a
    // 32-bit unsigned long: leading white space skipped, an optional sign, the digits from the start, the rest
    // of the part ignored. A part without digits or beyond 32 bits fails (logged).
    static bool ParseKernelVersion(const std::wstring& text, KernelVersion& version);

private:
    bool IsAllowed(const char* key) const;

    const InstallCore::SettingManager& settings_;
    int error_ = kNoError;
};

}  // namespace Installer
