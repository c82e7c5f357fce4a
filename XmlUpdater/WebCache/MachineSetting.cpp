#include "XmlUpdater/WebCache/MachineSetting.h"

#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "core_tech/error_report.h"
#include "platform/Registry.h"

namespace XMLUpdater::v3 {
namespace {

std::optional<std::vector<std::uint8_t>> ReadValue(const wchar_t* key, const wchar_t* name,
                                                   platform::DWORD expectedType) noexcept {
    try {
        platform::HKEY handle = nullptr;
        if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, key, 0, platform::KEY_QUERY_VALUE, &handle) !=
            platform::ERROR_SUCCESS) {
            return std::nullopt;
        }
        platform::DWORD type = 0;
        platform::DWORD size = 0;
        platform::LSTATUS status = platform::RegQueryValueEx(handle, name, nullptr, &type, nullptr, &size);
        std::vector<std::uint8_t> data(size);
        if (status == platform::ERROR_SUCCESS && type == expectedType && size > 0) {
            status = platform::RegQueryValueEx(handle, name, nullptr, &type, data.data(), &size);
        }
        platform::RegCloseKey(handle);
        if (status != platform::ERROR_SUCCESS || type != expectedType) return std::nullopt;
        data.resize(size);
        return data;
    } catch (...) {
        XMLUPDATER_LOG(1, L"MachineSetting", L"XMLUpdater::v3::ReadValue",
                       L"The machine setting %s of %s could not be read: %s", name, key, core_tech::v1::describe_current_exception().c_str());
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ReadMachineBinarySetting(const wchar_t* key, const wchar_t* name) noexcept {
    return ReadValue(key, name, platform::REG_BINARY);
}

std::optional<std::uint32_t> ReadMachineDwordSetting(const wchar_t* key, const wchar_t* name) noexcept {
    const auto data = ReadValue(key, name, platform::REG_DWORD);
    if (!data || data->size() != 4) return std::nullopt;
    return static_cast<std::uint32_t>((*data)[0]) | static_cast<std::uint32_t>((*data)[1]) << 8 |
           static_cast<std::uint32_t>((*data)[2]) << 16 | static_cast<std::uint32_t>((*data)[3]) << 24;
}

}  // namespace XMLUpdater::v3
