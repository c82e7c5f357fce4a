/*
 * Stores a machine's version numbers, product type and processor architecture as five DWORD values
 * under one registry key. GetMachineFacts starts from a default MachineFacts and replaces only the
 * fields whose stored values pass the checks, while SetMachineFacts writes all five. Both ask for
 * the 64-bit registry view, so that 32-bit and 64-bit callers reach the same key.
 */
#include "platform/machinefacts/MachineFacts.h"

#include <optional>
#include <utility>

namespace platform {

namespace {

constexpr const wchar_t* kMajor = L"MajorVersion";
constexpr const wchar_t* kMinor = L"MinorVersion";
constexpr const wchar_t* kBuild = L"BuildNumber";
constexpr const wchar_t* kProductType = L"ProductType";
constexpr const wchar_t* kArchitecture = L"ProcessorArchitecture";

// Closes the key on every return path. Use one instance per open call, as Out does not close a key
// already held.
class OpenKey {
public:
    ~OpenKey() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    HKEY* Out() noexcept { return &key_; }
    HKEY Get() const noexcept { return key_; }

private:
    HKEY key_ = nullptr;
};

// A value that is missing, of another type or not exactly four bytes long gives nullopt, so
// callers keep their default.
std::optional<DWORD> ReadDword(HKEY key, const wchar_t* name) noexcept {
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<std::uint8_t*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof(value)) {
        return std::nullopt;
    }
    return value;
}

bool IsKnownProductType(DWORD value) noexcept {
    return value >= 1 && value <= 3;
}

// The accepted values have gaps, so they are listed and not tested as a range.
bool IsKnownArchitecture(DWORD value) noexcept {
    return value == 0 || value == 5 || value == 9 || value == 12;
}

}  // namespace

MachineFacts GetMachineFacts() noexcept {
    MachineFacts facts;
    OpenKey key;
    // A key that cannot be opened is not reported: the caller gets the defaults.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kMachineFactsKey, 0, KEY_READ | KEY_WOW64_64KEY, key.Out()) !=
        ERROR_SUCCESS) {
        return facts;
    }
    if (auto value = ReadDword(key.Get(), kMajor)) facts.majorVersion = *value;
    if (auto value = ReadDword(key.Get(), kMinor)) facts.minorVersion = *value;
    if (auto value = ReadDword(key.Get(), kBuild)) facts.buildNumber = *value;
    // Checked before the cast so that a stored 7, for example, leaves the default in place instead
    // of becoming an enum value without a name.
    if (auto value = ReadDword(key.Get(), kProductType); value && IsKnownProductType(*value)) {
        facts.productType = static_cast<ProductType>(*value);
    }
    if (auto value = ReadDword(key.Get(), kArchitecture); value && IsKnownArchitecture(*value)) {
        facts.architecture = static_cast<ProcessorArchitecture>(*value);
    }
    return facts;
}

LSTATUS SetMachineFacts(const MachineFacts& facts) noexcept {
    OpenKey key;
    LSTATUS status = RegCreateKeyEx(HKEY_LOCAL_MACHINE, kMachineFactsKey, 0, nullptr, 0,
                                    KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, key.Out(), nullptr);
    const std::pair<const wchar_t*, DWORD> values[] = {
        {kMajor, facts.majorVersion},
        {kMinor, facts.minorVersion},
        {kBuild, facts.buildNumber},
        {kProductType, static_cast<DWORD>(facts.productType)},
        {kArchitecture, static_cast<DWORD>(facts.architecture)},
    };
    for (const auto& [name, value] : values) {
        // Also covers a failed RegCreateKeyEx, in which case nothing is written. After a failed
        // write the earlier values remain, and the first error is returned.
        if (status != ERROR_SUCCESS) break;
        status = RegSetValueEx(key.Get(), name, 0, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&value),
                               sizeof(value));
    }
    return status;
}

std::uint16_t NativeMachineOf(ProcessorArchitecture architecture) noexcept {
    switch (architecture) {
        case ProcessorArchitecture::X86: return IMAGE_FILE_MACHINE_I386;
        case ProcessorArchitecture::Arm: return IMAGE_FILE_MACHINE_ARM;
        case ProcessorArchitecture::X64: return IMAGE_FILE_MACHINE_AMD64;
        case ProcessorArchitecture::Arm64: return IMAGE_FILE_MACHINE_ARM64;
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer.
    return IMAGE_FILE_MACHINE_AMD64;
}

}  // namespace platform
