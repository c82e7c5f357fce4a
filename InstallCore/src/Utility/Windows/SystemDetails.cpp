#include "InstallCore/src/Utility/Windows/SystemDetails.h"

#include "Integration/core_log.h"
#include "core_tech/native_registry.h"
#include "platform/registry/Registry.h"

#include <system_error>

namespace InstallCore::SystemDetails {

namespace {
constexpr wchar_t kMachineRoot[] = L"\\Registry\\Machine";
constexpr wchar_t kCryptographyKey[] = L"SOFTWARE\\Microsoft\\Cryptography";
constexpr wchar_t kMachineGuidValue[] = L"MachineGuid";

template <std::size_t N>
constexpr std::size_t Length(const wchar_t (&)[N]) {
    return N - 1;
}
}  // namespace

bool GetMachineGuid(std::wstring& guid) {
    namespace registry = core_tech::v1::registry;
    const auto root = registry::open_key(
        nullptr, registry::key_options{platform::KEY_QUERY_VALUE, 0, platform::OBJ_CASE_INSENSITIVE}, kMachineRoot,
        Length(kMachineRoot));
    if (!root) throw std::system_error(root.error());

    const auto key = registry::open_key(
        root.value().get(),
        registry::key_options{platform::KEY_QUERY_VALUE | platform::KEY_WOW64_64KEY, 0, platform::OBJ_CASE_INSENSITIVE},
        kCryptographyKey, Length(kCryptographyKey));
    if (!key) {
        CORE_LOG(4, L"Failed to open registry key: %ls, Error: %hs", kCryptographyKey, key.error().message().c_str());
        return false;
    }

    std::error_code error;
    std::wstring text;
    try {
        auto buffer = registry::query_value(key.value().get(), kMachineGuidValue, Length(kMachineGuidValue));
        if (buffer) {
            auto value = registry::value_as_string(buffer.value());
            if (value) {
                text = std::move(value.value());
            } else {
                error = value.error();
            }
        } else {
            error = buffer.error();
        }
    } catch (const std::bad_alloc&) {
        error = std::make_error_code(std::errc::not_enough_memory);
    }
    if (error) {
        CORE_LOG(4, L"Failed to get registry setting: %ls, Error: %hs", kMachineGuidValue, error.message().c_str());
        return false;
    }
    guid = std::move(text);
    return true;
}

}  // namespace InstallCore::SystemDetails
