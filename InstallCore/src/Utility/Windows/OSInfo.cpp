#include "InstallCore/src/Utility/Windows/OSInfo.h"

#include "platform/machinefacts/MachineFacts.h"

namespace InstallCore {

bool OSInfo::Is64BitOS() {
    const std::uint16_t machine = platform::NativeMachineOf(platform::GetMachineFacts().architecture);
    return machine != platform::IMAGE_FILE_MACHINE_I386 && machine != platform::IMAGE_FILE_MACHINE_ARM;
}

bool OSInfo::IsArmOS() {
    const std::uint16_t machine = platform::NativeMachineOf(platform::GetMachineFacts().architecture);
    return machine == platform::IMAGE_FILE_MACHINE_ARM || machine == platform::IMAGE_FILE_MACHINE_ARM64;
}

OSVersion OSInfo::GetOSVersion() {
    const platform::MachineFacts facts = platform::GetMachineFacts();
    return OSVersion{facts.majorVersion, facts.minorVersion, facts.buildNumber};
}

}  // namespace InstallCore
