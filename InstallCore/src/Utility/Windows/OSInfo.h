#pragma once

#include <cstdint>

namespace InstallCore {

struct OSVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t buildNumber = 0;
};

// The operating system the installer serves, as the machine's facts describe it. Virtual so that checks can be
// given another answer; keep the slot order.
class OSInfo {
public:
    virtual ~OSInfo() = default;
    // False on 32-bit x86 and 32-bit ARM.
    virtual bool Is64BitOS();
    // True on 32-bit ARM and ARM64.
    virtual bool IsArmOS();
    virtual OSVersion GetOSVersion();
};

}  // namespace InstallCore
