#include "QDXInstaller/src/Flows/OSCheck.h"

#include "platform/text/AsciiText.h"
#include "InstallCore/src/Utility/Windows/OSInfo.h"
#include "Integration/core_log.h"
#include "platform/machinefacts/MachineFacts.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace Installer {
namespace {

constexpr const char* k32BitSupportKey = "Checks.Windows32BitSupport";
constexpr const char* kServerSupportKey = "Checks.WindowsServerSupport";
constexpr const char* kMinimumKernelKey = "Checks.MinimumKernelVersion";
constexpr const char* kMinimumKernelArmKey = "Checks.MinimumKernelVersionARM";

// The product type is not "workstation": domain controllers count as servers too.
bool IsServerOS() { return platform::GetMachineFacts().productType != platform::ProductType::Workstation; }

bool IsClassicSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// The conversion of a 32-bit unsigned long, raising as the standard one does.
std::uint32_t ToUnsigned32(const std::wstring& part) {
    std::size_t at = 0;
    while (at < part.size() && IsClassicSpace(part[at])) ++at;
    bool negative = false;
    if (at < part.size() && (part[at] == L'+' || part[at] == L'-')) {
        negative = part[at] == L'-';
        ++at;
    }
    const std::size_t firstDigit = at;
    std::uint64_t value = 0;
    bool overflow = false;
    for (; at < part.size() && part[at] >= L'0' && part[at] <= L'9'; ++at) {
        value = value * 10 + static_cast<std::uint64_t>(part[at] - L'0');
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            overflow = true;
            value = std::numeric_limits<std::uint32_t>::max();
        }
    }
    if (at == firstDigit) throw std::invalid_argument("stoul");
    if (overflow) throw std::out_of_range("stoul");
    // A minus sign negates in the unsigned type, as the C conversion does.
    return negative ? static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(value))
                    : static_cast<std::uint32_t>(value);
}

}  // namespace

OSCheck::OSCheck(const InstallCore::SettingManager& settings) : settings_(settings) {}

int OSCheck::GetError() { return error_; }

bool OSCheck::IsAllowed(const char* key) const {
    int value = 0;
    return settings_.GetInt(key, value) && value != 0;
}

bool OSCheck::ParseKernelVersion(const std::wstring& text, KernelVersion& version) {
    const std::vector<std::wstring> parts = platform::SplitText(text, L'.', false);
    if (parts.size() != 3) return false;
    try {
        version.major = ToUnsigned32(parts[0]);
        version.minor = ToUnsigned32(parts[1]);
        version.build = ToUnsigned32(parts[2]);
    } catch (const std::exception& e) {
        CORE_LOG(4, L"Exception thrown while converting supported OSs from string to int: %hs", e.what());
        return false;
    }
    return true;
}

bool OSCheck::Check() {
    error_ = kNoError;
    InstallCore::OSInfo os;
    if (!IsAllowed(k32BitSupportKey) && !os.Is64BitOS()) {
        CORE_LOG(4, L"Windows 32-bit is not supported");
        error_ = k32BitNotSupported;
        return false;
    }
    if (!IsAllowed(kServerSupportKey) && IsServerOS()) {
        CORE_LOG(4, L"Windows server is not supported");
        error_ = kServerNotSupported;
        return false;
    }
    const InstallCore::OSVersion kernel = os.GetOSVersion();
    CORE_LOG(6, L"Kernel version obtained. Major: %ld, minor: %ld, build: %ld ", static_cast<std::int32_t>(kernel.major),
             static_cast<std::int32_t>(kernel.minor), static_cast<std::int32_t>(kernel.buildNumber));
    // On ARM only the ARM minimum counts.
    const bool arm = os.IsArmOS();
    const char* key = arm ? kMinimumKernelArmKey : kMinimumKernelKey;
    std::wstring minimumText;
    if (!settings_.GetString(key, minimumText)) {
        CORE_LOG(6, L"Minimum kernel version isn't defined. Skip kernel version checking");
        return true;
    }
    KernelVersion minimum;
    if (!ParseKernelVersion(minimumText, minimum)) {
        CORE_LOG(4, L"Failed to parse %hs: \"%ls\"", key, minimumText.c_str());
        error_ = kMinimumVersionUnparsable;
        return false;
    }
    if (std::tie(kernel.major, kernel.minor, kernel.buildNumber) < std::tie(minimum.major, minimum.minor, minimum.build)) {
        CORE_LOG(4, L"Minimum kernel version not met: %ls", minimumText.c_str());
        error_ = arm ? kArmKernelTooOld : kKernelTooOld;
        return false;
    }
    return true;
}

}  // namespace Installer
