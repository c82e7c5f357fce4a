/*
 * Reads the test hook's settings from the registry into a name-to-text map and formats that map as
 * one line for the hook library. GetArgsMap sizes its buffers once from the key's own maximums and
 * then enumerates the values. A missing key gives an empty map.
 */
#include "XmlUpdater/TestHook/HoundRegConfig.h"

#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"

#include <exception>
#include <vector>

namespace XMLUpdater::v3 {

std::map<std::wstring, std::wstring> CHoundRegConfig::GetArgsMap() {
    std::map<std::wstring, std::wstring> arguments;
    platform::HKEY key = nullptr;
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kHoundRegistryKey, 0, platform::KEY_QUERY_VALUE, &key) !=
        platform::ERROR_SUCCESS) {
        return arguments;
    }
    try {
        platform::DWORD values = 0;
        platform::DWORD longestName = 0;
        platform::DWORD longestData = 0;
        if (platform::RegQueryInfoKey(key, nullptr, nullptr, &values, &longestName, &longestData, nullptr) ==
            platform::ERROR_SUCCESS) {
            // The longest name is reported without its terminator, so one more character is
            // needed. The two spare data bytes also keep that buffer from being empty.
            std::vector<wchar_t> name(longestName + 1);
            std::vector<std::uint8_t> data(longestData + 2);
            for (platform::DWORD index = 0; index < values; ++index) {
                // Both sizes are overwritten with the actual lengths by each call, so they must be
                // set back to the full capacity before the next one.
                platform::DWORD nameLength = static_cast<platform::DWORD>(name.size());
                platform::DWORD dataSize = static_cast<platform::DWORD>(data.size());
                platform::DWORD type = 0;
                if (platform::RegEnumValue(key, index, name.data(), &nameLength, nullptr, &type, data.data(),
                                           &dataSize) != platform::ERROR_SUCCESS) {
                    // A failed enumeration drops what was gathered so far, so the hook is not
                    // configured from half of the values.
                    arguments.clear();
                    break;
                }
                if (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ) continue;
                std::wstring value = platform::Utf16LeBytesToWide(data.data(), dataSize);
                // Cuts at the first NUL. The text "on" stored with its terminator is 6 bytes, or 3
                // characters, and becomes 2 again. Without a NUL, find gives npos and the whole
                // text stays.
                value = value.substr(0, value.find(L'\0'));
                arguments[std::wstring(name.data(), nameLength)] = value;
            }
        }
    } catch (const std::exception& error) {
        XMLUPDATER_LOG(1, L"Hound", L"XMLUpdater::v3::CHoundRegConfig::GetArgsMap",
                       L"Failed to create arguments map. Error %S", error.what());
    } catch (...) {
        XMLUPDATER_LOG(1, L"Hound", L"XMLUpdater::v3::CHoundRegConfig::GetArgsMap",
                       L"Failed to create arguments map. Unknown error");
    }
    // Reached after both handlers too, so the key is closed on the exception paths as well.
    platform::RegCloseKey(key);
    return arguments;
}

std::wstring CHoundRegConfig::ArgumentsText(const std::map<std::wstring, std::wstring>& arguments) {
    // An empty map gives {}. The separator goes before every entry but the first.
    std::wstring text = L"{";
    bool first = true;
    for (const auto& [name, value] : arguments) {
        if (!first) text += L", ";
        first = false;
        text += name + L"='" + value + L"'";
    }
    return text + L"}";
}

}  // namespace XMLUpdater::v3
