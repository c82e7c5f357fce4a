/*
 * Reads single values under HKLM and hands them out as bytes, text or a number. The three public
 * readers share ReadValue, which opens the key, asks for the value's type and size, fetches the
 * data and closes the key again; nothing is kept between calls. Failures come back as an empty
 * optional: a missing value or wrong type silently, an exception with a log line.
 */
#include "XmlUpdater/WebCache/MachineSetting.h"

#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "core_tech/error_report.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"

#include <memory>

namespace XMLUpdater::v3 {
namespace {

struct KeyCloser {
    void operator()(platform::HKEY key) const noexcept { platform::RegCloseKey(key); }
};
using OpenKey = std::unique_ptr<platform::RegistryKeyObject, KeyCloser>;

std::optional<std::vector<std::uint8_t>> ReadValue(const wchar_t* key, const wchar_t* name,
                                                   platform::DWORD expectedType) noexcept {
    try {
        platform::HKEY opened = nullptr;
        if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, key, 0, platform::KEY_QUERY_VALUE, &opened) !=
            platform::ERROR_SUCCESS) {
            return std::nullopt;
        }
        // Ownership is taken before anything else can return or throw, so the key is closed on
        // each path from here on.
        const OpenKey handle(opened);
        platform::DWORD type = 0;
        platform::DWORD size = 0;
        platform::LSTATUS status = platform::RegQueryValueEx(handle.get(), name, nullptr, &type, nullptr, &size);
        std::vector<std::uint8_t> data(size);
        // A value of the right type but without data skips the second query and returns an empty
        // vector, which callers can tell from a missing value.
        if (status == platform::ERROR_SUCCESS && type == expectedType && size > 0) {
            status = platform::RegQueryValueEx(handle.get(), name, nullptr, &type, data.data(), &size);
        }
        // The second query fills in the type again, so a value replaced by another type between
        // the two calls is refused.
        if (status != platform::ERROR_SUCCESS || type != expectedType) return std::nullopt;
        // The value may have become shorter since the first query; this drops the unused tail.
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

std::optional<std::wstring> ReadMachineStringSetting(const wchar_t* key, const wchar_t* name) noexcept {
    const auto data = ReadValue(key, name, platform::REG_SZ);
    if (!data) return std::nullopt;
    // The conversion runs outside ReadValue's own handler, and this function is noexcept, so it
    // needs a handler of its own.
    try {
        // Stored text may end with one terminator, several or none. All trailing ones are removed,
        // while one in the middle stays.
        std::wstring text = platform::Utf16LeBytesToWide(data->data(), data->size());
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        return text;
    } catch (...) {
        XMLUPDATER_LOG(1, L"MachineSetting", L"XMLUpdater::v3::ReadMachineStringSetting",
                       L"The machine setting %s of %s could not be read: %s", name, key, core_tech::v1::describe_current_exception().c_str());
        return std::nullopt;
    }
}

std::optional<std::uint32_t> ReadMachineDwordSetting(const wchar_t* key, const wchar_t* name) noexcept {
    const auto data = ReadValue(key, name, platform::REG_DWORD);
    // The size is checked before the bytes are indexed. They are stored lowest first: 10 02 00 00
    // in hex gives 16 + 2 * 256 = 528.
    if (!data || data->size() != 4) return std::nullopt;
    return static_cast<std::uint32_t>((*data)[0]) | static_cast<std::uint32_t>((*data)[1]) << 8 |
           static_cast<std::uint32_t>((*data)[2]) << 16 | static_cast<std::uint32_t>((*data)[3]) << 24;
}

}  // namespace XMLUpdater::v3
