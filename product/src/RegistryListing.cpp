/*
 * Prints a registry key as text, depth first: the key's path, its values, then each subkey in the
 * same form. Print opens the starting key and hands it to PrintKey, which calls itself for the
 * subkeys; whoever opens a key also closes it. Entries that cannot be read or opened are passed
 * over, so a listing can be partial and still succeed.
 */
#include "product/src/RegistryListing.h"

#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"

#include <cstdio>
#include <vector>

namespace QdxDemo {
namespace {

constexpr platform::DWORD kNameLimit = 16384;  // longest key or value name the store allows, with the terminator

const char* TypeName(platform::DWORD type) {
    switch (type) {
        case platform::REG_SZ: return "REG_SZ";
        case platform::REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case platform::REG_BINARY: return "REG_BINARY";
        case platform::REG_DWORD: return "REG_DWORD";
        case platform::REG_MULTI_SZ: return "REG_MULTI_SZ";
        case platform::REG_QWORD: return "REG_QWORD";
        // Types without a case of their own are also shown as REG_NONE.
        default: return "REG_NONE";
    }
}

std::string ValueText(platform::DWORD type, const std::vector<std::uint8_t>& data) {
    if (type == platform::REG_SZ || type == platform::REG_EXPAND_SZ || type == platform::REG_MULTI_SZ) {
        std::wstring text = platform::Utf16LeBytesToWide(data.data(), data.size());
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        // The trailing terminators are gone by now, so only inner ones become '|': "a\0b\0\0"
        // prints as "a|b".
        for (wchar_t& c : text) {
            if (c == L'\0') c = L'|';  // the separator of a multi-string
        }
        return platform::WideToUtf8(text);
    }
    // A number whose size does not fit its type falls through to the hexadecimal form.
    if ((type == platform::REG_DWORD && data.size() == 4) || (type == platform::REG_QWORD && data.size() == 8)) {
        std::uint64_t value = 0;
        // The lowest byte is stored first, so the loop runs from the last byte down: 2a 01 00 00
        // gives 1, then 1 * 256 + 42 = 298.
        for (std::size_t i = data.size(); i > 0; --i) value = (value << 8) | data[i - 1];
        return std::to_string(value);
    }
    std::string hex;
    char byte[4];
    for (std::uint8_t b : data) {
        std::snprintf(byte, sizeof(byte), "%02x", b);
        hex += byte;
    }
    return hex;
}

void PrintKey(platform::HKEY key, const std::wstring& shownPath, std::ostream& out) {
    out << '[' << platform::WideToUtf8(shownPath) << "]\n";
    std::vector<wchar_t> name(kNameLimit);
    for (platform::DWORD index = 0;; ++index) {
        // Goes in as the buffer's room and comes out as the name's length, so it is set again on
        // each turn; otherwise a short name would leave too little room for the next.
        platform::DWORD nameLength = kNameLimit;
        platform::DWORD type = 0;
        platform::DWORD size = 0;
        if (platform::RegEnumValue(key, index, name.data(), &nameLength, nullptr, &type, nullptr, &size) !=
            platform::ERROR_SUCCESS) {
            break;
        }
        const std::wstring valueName(name.data(), nameLength);
        std::vector<std::uint8_t> data(size);
        if (platform::RegQueryValueEx(key, valueName.c_str(), nullptr, &type, data.data(), &size) !=
            platform::ERROR_SUCCESS) {
            continue;
        }
        // Keeps only the size reported by the second call, which may differ from the one the
        // enumeration gave.
        data.resize(size);
        out << (valueName.empty() ? std::string("(default)") : platform::WideToUtf8(valueName)) << " ("
            << TypeName(type) << ") = " << ValueText(type, data) << '\n';
    }
    std::vector<std::wstring> subKeys;
    for (platform::DWORD index = 0;; ++index) {
        platform::DWORD nameLength = kNameLimit;
        if (platform::RegEnumKeyEx(key, index, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr) !=
            platform::ERROR_SUCCESS) {
            break;
        }
        subKeys.emplace_back(name.data(), nameLength);
    }
    for (const std::wstring& subKey : subKeys) {
        platform::HKEY child = nullptr;
        if (platform::RegOpenKeyEx(key, subKey.c_str(), 0, platform::KEY_READ, &child) != platform::ERROR_SUCCESS) {
            continue;
        }
        // Each level adds its name to the shown path and has its own name buffer, so the recursion
        // does not disturb the caller's.
        PrintKey(child, shownPath + L"\\" + subKey, out);
        platform::RegCloseKey(child);
    }
}

}  // namespace

// The hive name must match exactly, so "hklm" is refused. Nothing is written to `out` when the
// answer is false, which lets the caller print its own "not found" line.
bool RegistryListing::Print(const std::wstring& hive, const std::wstring& keyPath, std::ostream& out) {
    platform::HKEY root = nullptr;
    if (hive == L"HKLM") {
        root = platform::HKEY_LOCAL_MACHINE;
    } else if (hive == L"HKCU") {
        root = platform::HKEY_CURRENT_USER;
    } else {
        return false;
    }
    platform::HKEY key = nullptr;
    if (platform::RegOpenKeyEx(root, keyPath.c_str(), 0, platform::KEY_READ | platform::KEY_WOW64_64KEY, &key) !=
        platform::ERROR_SUCCESS) {
        return false;
    }
    PrintKey(key, hive + L"\\" + keyPath, out);
    platform::RegCloseKey(key);
    return true;
}

}  // namespace QdxDemo
