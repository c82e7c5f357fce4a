/*
 * Reads and writes text values under one key of the local machine's registry, through a single key
 * handle that Open sets and Close drops. GetValue and SetValue work on that handle and fail with
 * an invalid-handle error, which they log, when no key is open.
 */
#include "InstallCore/src/UpdateCheck/RegistrySettings.h"

#include "Integration/core_log.h"
#include "InstallCore/src/Utility/Registry/CRegKey.h"
#include "platform/text/TextEncoding.h"

#include <array>
#include <cstdint>

namespace InstallCore {
namespace {

// Read and write in the 64-bit view: query, set, create sub key, enumerate, notify and read control.
constexpr platform::REGSAM kSettingsAccess = platform::READ_CONTROL | platform::KEY_WOW64_64KEY | 0x1F;

}  // namespace

// The settings key is written as root; the process needs no extra rights for it here, so none are raised.
RegistrySettings::RegistrySettings() = default;

RegistrySettings::~RegistrySettings() { Close(); }

bool RegistrySettings::Open(const std::wstring& subKey) {
    // Opened into a local first, so a failed Open leaves the previously opened key in use; only
    // success replaces and releases it.
    auto key = std::make_unique<CRegKey>();
    const platform::LSTATUS status = key->Create(platform::HKEY_LOCAL_MACHINE, subKey.c_str(), nullptr,
                                                 platform::REG_OPTION_BACKUP_RESTORE, kSettingsAccess);
    if (status != platform::ERROR_SUCCESS) {
        CORE_LOG(log_level_error, L"Failed to create registry key: %ls, Error: %d", subKey.c_str(),
                 static_cast<int>(status));
        return false;
    }
    key_ = std::move(key);
    return true;
}

void RegistrySettings::Close() { key_.reset(); }

// An empty result may mean an empty value, a missing one, a wrong type or no open key; only the
// log tells them apart.
std::wstring RegistrySettings::GetValue(const std::wstring& name) {
    std::array<std::uint8_t, kValueBufferBytes> buffer{};
    platform::DWORD type = 0;
    platform::DWORD bytes = static_cast<platform::DWORD>(buffer.size());
    platform::LSTATUS status = key_ ? key_->QueryValue(name.c_str(), &type, buffer.data(), &bytes)
                                    : static_cast<platform::LSTATUS>(platform::ERROR_INVALID_HANDLE);
    if (status == platform::ERROR_SUCCESS) {
        const bool text = type == platform::REG_SZ || type == platform::REG_EXPAND_SZ;
        // Stored text need not end with a terminator, so it is checked: "AB" is the six bytes 41
        // 00 42 00 00 00 and passes, while five bytes are refused as an odd count. A count that is
        // even and not 0 is at least 2, which keeps both indexes inside the buffer. No bytes at
        // all counts as an empty text.
        const bool terminated =
            bytes == 0 || (bytes % 2 == 0 && buffer[bytes - 1] == 0 && buffer[bytes - 2] == 0);
        if (text && terminated) {
            std::wstring value = platform::Utf16LeBytesToWide(buffer.data(), bytes);
            // Cuts the terminator, and anything after an earlier NUL, from the returned text.
            const std::size_t end = value.find(L'\0');
            if (end != std::wstring::npos) value.erase(end);
            return value;
        }
        status = platform::ERROR_INVALID_DATA;
    }
    CORE_LOG(log_level_always, L"Failed to get registry setting: %ls, Error: %d", name.c_str(),
             static_cast<int>(status));
    return {};
}

// The value is always stored as REG_SZ, even where GetValue read a REG_EXPAND_SZ under that name.
bool RegistrySettings::SetValue(const std::wstring& name, const std::wstring& value) {
    const platform::LSTATUS status =
        key_ ? key_->SetStringValue(name.c_str(), value.c_str(), platform::REG_SZ)
             : static_cast<platform::LSTATUS>(platform::ERROR_INVALID_HANDLE);
    if (status != platform::ERROR_SUCCESS) {
        CORE_LOG(log_level_error, L"Failed to set registry setting: %ls, Error: %d", name.c_str(),
                 static_cast<int>(status));
        return false;
    }
    return true;
}

}  // namespace InstallCore
