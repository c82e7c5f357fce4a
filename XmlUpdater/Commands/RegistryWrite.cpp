/*
 * Turns the text attributes of a registry command into one typed value and writes it under a key.
 * ParseAndExecute gathers the attributes, expands variables and picks the hive; SetRegistryKey
 * converts the text to bytes by type, then creates or opens the key and sets the value. The
 * caller's access mask goes through unchanged to the key creation, so it alone selects the 32-bit
 * or 64-bit view. Failures are logged and returned as false.
 */
#include "XmlUpdater/Commands/RegistryWrite.h"

#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "platform/text/TextEncoding.h"

#include <cwctype>

namespace XMLUpdater::v3 {
namespace {

constexpr const wchar_t* kSource = L"RegistryCommand";
constexpr const wchar_t* kParseFunction = L"XMLUpdater::v3::ParseAndExecute";
constexpr const wchar_t* kSetFunction = L"XMLUpdater::v3::SetRegistryKey";

// Gives 0 to 15 for a digit of either case and -1 for any other character, which ReadHexBytes uses
// to refuse the text.
int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

template <class T>
std::vector<std::uint8_t> LittleEndian(T value) {
    std::vector<std::uint8_t> bytes(sizeof(T));
    // Shifting fixes the byte order whatever the host's own order is: 0x01020304 becomes 04 03 02
    // 01.
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
}

}  // namespace

platform::HKEY HiveFromName(const std::wstring& name) {
    if (name == L"HKEY_CLASSES_ROOT") return platform::HKEY_CLASSES_ROOT;
    if (name == L"HKEY_CURRENT_CONFIG") return platform::HKEY_CURRENT_CONFIG;
    if (name == L"HKEY_CURRENT_USER") return platform::HKEY_CURRENT_USER;
    if (name == L"HKEY_USERS") return platform::HKEY_USERS;
    return platform::HKEY_LOCAL_MACHINE;
}

std::optional<std::uint64_t> ReadUnsignedDecimal(const std::wstring& text, unsigned bits) {
    // Width 64 is handled apart because shifting a 64-bit number by 64 is undefined in C++.
    const std::uint64_t maximum = bits >= 64 ? UINT64_MAX : ((std::uint64_t{1} << bits) - 1);
    std::size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    const std::size_t firstDigit = i;
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - L'0');
        // Tests before multiplying, so the sum cannot wrap. At 32 bits with value 429496729, digit
        // 5 passes, since (4294967295 - 5) / 10 is 429496729, and digit 6 is refused, since the
        // limit drops to 429496728.
        if (value > (maximum - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (i == firstDigit) return std::nullopt;
    // Two's complement cut to the width: "-1" at 32 bits gives 4294967295. The range check above
    // saw the digits without their sign.
    if (negative) value = (~value + 1) & maximum;
    return value;
}

std::optional<std::vector<std::uint8_t>> ReadHexBytes(const std::wstring& text) {
    // Rounds up so an odd last digit gets its own byte: "ABC" makes two bytes, AB and C0. Empty
    // text gives an empty vector, which is a valid result and not a failure.
    std::vector<std::uint8_t> bytes((text.size() + 1) / 2, 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int digit = HexValue(text[i]);
        if (digit < 0) return std::nullopt;
        bytes[i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? digit << 4 : digit);
    }
    return bytes;
}

bool ParseAndExecute(platform::REGSAM access, AttributeTable& attributes, CSubstitutionManager* substitutor) {
    if (substitutor == nullptr) {
        XMLUPDATER_LOG(1, kSource, kParseFunction, L"invalid substitutor");
        return false;
    }
    std::wstring name;
    if (const auto found = attributes.find(L"Name"); found != attributes.end()) name = found->second;
    const auto hive = attributes.find(L"hive");
    // The hive and Volatile texts are compared as written and never expanded, so a variable in
    // hive would select HKEY_LOCAL_MACHINE. For Volatile, only the exact "TRUE" or "1" counts;
    // "true" gives a non-volatile key.
    const platform::HKEY root = hive == attributes.end() ? platform::HKEY_LOCAL_MACHINE : HiveFromName(hive->second);
    const auto volatileFlag = attributes.find(L"Volatile");
    const bool isVolatile =
        volatileFlag != attributes.end() && (volatileFlag->second == L"TRUE" || volatileFlag->second == L"1");
    const auto key = attributes.find(L"Key");
    const auto type = attributes.find(L"Type");
    const auto value = attributes.find(L"Value");
    if (key == attributes.end() || type == attributes.end() || value == attributes.end()) {
        XMLUPDATER_LOG(1, kSource, kParseFunction,
                       L"Unable to read Key or Type or Value attribute of REGISTRY command");
        return false;
    }
    // Key, Type and Value are expanded inside the caller's table, while Name is expanded in a
    // local copy. An absent Name stays empty and addresses the key's default value. Expansion
    // stops at the first failure, leaving the earlier attributes already expanded.
    if (!substitutor->Substitute(key->second) || !substitutor->Substitute(type->second) ||
        !substitutor->Substitute(value->second) || !substitutor->Substitute(name)) {
        XMLUPDATER_LOG(1, kSource, kParseFunction, L"Unable to substitute variables for the REGISTRY command");
        return false;
    }
    return SetRegistryKey(value->second, key->second, name, type->second, isVolatile, access, root);
}

bool SetRegistryKey(const std::wstring& value, const std::wstring& key, const std::wstring& name,
                    const std::wstring& type, bool isVolatile, platform::REGSAM access, platform::HKEY hive) {
    // Conversion comes before any registry call, so an unknown type or an unreadable value leaves
    // no newly created key behind.
    platform::DWORD registryType = platform::REG_NONE;
    std::vector<std::uint8_t> data;
    if (type == L"STR") {
        registryType = platform::REG_SZ;
        data = platform::WideToUtf16LeBytes(value);
        // Two zero bytes form the UTF-16 terminator, which counts in the stored size of a REG_SZ
        // value: "AB" is written as 41 00 42 00 00 00.
        data.push_back(0);
        data.push_back(0);
    } else if (type == L"NUM" || type == L"DWORD" || type == L"QWORD") {
        const bool wide = type == L"QWORD";
        const std::optional<std::uint64_t> number = ReadUnsignedDecimal(value, wide ? 64 : 32);
        if (!number) {
            XMLUPDATER_LOG(1, kSource, kSetFunction, L"Unable to convert %s to an integer type", value.c_str());
            return false;
        }
        registryType = wide ? platform::REG_QWORD : platform::REG_DWORD;
        // The narrowing loses nothing, because NUM and DWORD were read with a 32-bit limit.
        data = wide ? LittleEndian<std::uint64_t>(*number) : LittleEndian(static_cast<std::uint32_t>(*number));
    } else if (type == L"BIN") {
        std::optional<std::vector<std::uint8_t>> bytes = ReadHexBytes(value);
        if (!bytes) {
            XMLUPDATER_LOG(1, kSource, kSetFunction, L"Unable to convert %s to hex", value.c_str());
            return false;
        }
        registryType = platform::REG_BINARY;
        data = std::move(*bytes);
    } else {
        XMLUPDATER_LOG(1, kSource, kSetFunction, L"Unknown registry key type: %s", type.c_str());
        return false;
    }

    platform::HKEY opened = nullptr;
    // An existing key is opened as it is; the volatile option matters only when this call creates
    // the key.
    const platform::LSTATUS created = platform::RegCreateKeyEx(
        hive, key.c_str(), 0, nullptr, isVolatile ? platform::REG_OPTION_VOLATILE : platform::REG_OPTION_NON_VOLATILE,
        access, nullptr, &opened, nullptr);
    if (created != platform::ERROR_SUCCESS) {
        XMLUPDATER_LOG(1, kSource, kSetFunction, L"Error (%d) creating registry key: %s", static_cast<int>(created),
                       key.c_str());
        return false;
    }
    const platform::LSTATUS written = platform::RegSetValueEx(opened, name.c_str(), 0, registryType, data.data(),
                                                              static_cast<platform::DWORD>(data.size()));
    // Closed before the result is examined, so the handle is released on both the success and the
    // failure path.
    platform::RegCloseKey(opened);
    if (written != platform::ERROR_SUCCESS) {
        XMLUPDATER_LOG(1, kSource, kSetFunction, L"Error (%d) setting value (%s) under registry key: %s",
                       static_cast<int>(written), name.empty() ? L"(Default)" : name.c_str(), key.c_str());
        return false;
    }
    return true;
}

}  // namespace XMLUpdater::v3
