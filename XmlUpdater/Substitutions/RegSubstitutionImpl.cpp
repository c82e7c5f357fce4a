/*
 * Turns a registry argument into text for the script engine. GetRegKeyImplDetails splits the
 * argument into hive, key path and value name, opens the key in the requested view through a plain
 * or a scrambled key reader, and reads the value into a fixed stack buffer. TextOfValue then
 * chooses the text form from the value's type. The two settings that differ between handlers,
 * scrambling and view, are fixed at construction and passed on by Substitute, so the static method
 * keeps no state between calls.
 */
#include "XmlUpdater/Substitutions/RegSubstitutionImpl.h"

#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/Substitutions/SubstitutionLog.h"

#include "core-tech-mini/Registry/CObfuscatedRegKey.h"
#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/text/TextEncoding.h"

#include <array>
#include <cstring>
#include <memory>

namespace XMLUpdater::v3 {
namespace {

constexpr const wchar_t* kFunction = L"XMLUpdater::v3::CRegSubstitutionImpl::GetRegKeyImplDetails";

// Reads the lowest byte last, shifting the higher ones up on the way. For the bytes 10 27 00 00
// the value goes 0, 0, 0x27 and then 0x2710, which is 10000. At most 8 bytes fit the result.
std::uint64_t LittleEndian(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = count; i > 0; --i) value = (value << 8) | bytes[i - 1];
    return value;
}

std::wstring TextOfValue(platform::DWORD type, const std::uint8_t* data, platform::DWORD size) {
    if (type == platform::REG_SZ) {
        std::wstring text = platform::Utf16LeBytesToWide(data, size);
        // The stored data may include its terminator, which would otherwise become part of the
        // substituted text.
        const std::size_t end = text.find(L'\0');
        if (end != std::wstring::npos) text.resize(end);
        return text;
    }
    // Numbers read as numbers: taking only their first byte would turn 300 into 44.
    if (type == platform::REG_DWORD && size >= 4) return std::to_wstring(LittleEndian(data, 4));
    if (type == platform::REG_QWORD && size >= 8) return std::to_wstring(LittleEndian(data, 8));
    // A number whose data is shorter than its type demands also ends here. data[0] is read even
    // when size is 0, so the caller must pass a buffer of at least one byte.
    return std::to_wstring(static_cast<unsigned>(data[0]));
}

}  // namespace

std::wstring CRegSubstitutionImpl::Substitute(const std::wstring& arguments, CSubstitutionManager*) {
    return GetRegKeyImplDetails(arguments, scrambled_, view_);
}

platform::HKEY CRegSubstitutionImpl::HiveFromPrefix(const std::wstring& prefix) {
    if (prefix == L"HKCU") return platform::HKEY_CURRENT_USER;
    if (prefix == L"HKCR") return platform::HKEY_CLASSES_ROOT;
    if (prefix == L"HKCC") return platform::HKEY_CURRENT_CONFIG;
    if (prefix == L"HKU") return platform::HKEY_USERS;
    return platform::HKEY_LOCAL_MACHINE;
}

std::wstring CRegSubstitutionImpl::GetRegKeyImplDetails(const std::wstring& arguments, bool scrambled,
                                                        platform::REGSAM view) {
    try {
        platform::HKEY hive = platform::HKEY_LOCAL_MACHINE;
        std::wstring rest = arguments;
        // The first bar of the whole argument is taken, so a value name that contains a bar needs
        // a hive prefix in front. Without a bar, the hive stays HKLM.
        const std::size_t bar = arguments.find(L'|');
        if (bar != std::wstring::npos) {
            hive = HiveFromPrefix(arguments.substr(0, bar));
            rest = arguments.substr(bar + 1);
        }
        // The first @ ends the key path and later ones belong to the value name:
        // Software\App@user@host reads the value user@host of Software\App.
        const std::size_t at = rest.find(L'@');
        if (at == std::wstring::npos) {
            XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"Delimiter character not found");
            return kUnknownValue;
        }
        const std::wstring keyPath = rest.substr(0, at);
        const std::wstring valueName = rest.substr(at + 1);

        std::unique_ptr<CoreTech_mini::CRegKey> key;
        // Construction has its own handler so that a failure here is logged as such and not as a
        // failed read by the outer one.
        try {
            key = scrambled ? std::make_unique<CoreTech_mini::CObfuscatedRegKey>()
                            : std::make_unique<CoreTech_mini::CRegKey>();
        } catch (...) {
            key.reset();
        }
        if (!key) {
            XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"failed to construct hKey");
            return kUnknownValue;
        }

        const platform::LSTATUS opened = key->Open(hive, keyPath.c_str(), platform::KEY_READ | view);
        if (opened != platform::ERROR_SUCCESS) {
            XMLUPDATER_LOG(3, kSubstitutionLogSource, kFunction, L"Failed to open key %s: %d", rest.c_str(),
                           static_cast<int>(opened));
            return kUnknownValue;
        }
        // An empty name only asks whether the key exists, so the key's unnamed default value
        // cannot be read this way.
        if (valueName.empty()) {
            XMLUPDATER_LOG(4, kSubstitutionLogSource, kFunction, L"registry key exists");
            return std::wstring();
        }

        std::array<std::uint8_t, kValueBufferBytes> buffer{};
        platform::DWORD type = 0;
        // One byte less than the buffer is offered, so the zero-filled array keeps a zero byte
        // behind the longest value.
        platform::DWORD size = kValueBufferBytes - 1;
        const platform::LSTATUS queried = key->QueryValue(valueName.c_str(), &type, buffer.data(), &size);
        if (queried != platform::ERROR_SUCCESS) {
            XMLUPDATER_LOG(3, kSubstitutionLogSource, kFunction, L"Failed to query key %s: %d", rest.c_str(),
                           static_cast<int>(queried));
            return kUnknownValue;
        }
        // TextOfValue trusts this size as its reading limit, so it is capped to what was offered.
        if (size > kValueBufferBytes - 1) size = kValueBufferBytes - 1;
        return TextOfValue(type, buffer.data(), size);
    } catch (...) {
        XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"failed to read registry value: %s", arguments.c_str());
        return kUnknownValue;
    }
}

}  // namespace XMLUpdater::v3
