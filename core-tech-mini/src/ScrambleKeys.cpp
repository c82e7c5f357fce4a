#include "core-tech-mini/Scrambling/ScrambleKeys.h"

#include "platform/registry/Registry.h"

#include <cctype>
#include <vector>

namespace CoreTech_mini {
namespace {

using namespace platform;

class KeyHandle {
public:
    ~KeyHandle() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    HKEY* Out() noexcept { return &key_; }
    HKEY Get() const noexcept { return key_; }

private:
    HKEY key_ = nullptr;
};

std::string ReadSetting(HKEY key, const wchar_t* name, const char* fallback) {
    DWORD type = 0;
    std::uint8_t data[128] = {};
    DWORD size = sizeof(data);
    if (RegQueryValueEx(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS || type != REG_SZ) return fallback;
    // UTF-16LE, ASCII only; a terminating NUL is optional.
    std::string text;
    for (DWORD k = 0; k + 1 < size; k += 2) {
        const unsigned unit = data[k] | (data[k + 1] << 8);
        if (unit == 0) break;
        if (unit > 0x7F) return fallback;
        text.push_back(static_cast<char>(unit));
    }
    return IsBracedGuidText(text) ? text : std::string(fallback);
}

}  // namespace

bool IsBracedGuidText(const std::string& text) noexcept {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    for (std::size_t k = 1; k < 37; ++k) {
        const bool hyphen = k == 9 || k == 14 || k == 19 || k == 24;
        if (hyphen ? text[k] != '-' : !std::isxdigit(static_cast<unsigned char>(text[k]))) return false;
    }
    return true;
}

ScrambleKeys LoadScrambleKeys() {
    KeyHandle key;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kScrambleKeysPath, 0, KEY_QUERY_VALUE, key.Out()) != ERROR_SUCCESS)
        return {kDefaultRegistryKey, kDefaultIniKey, kDefaultFallbackKey};
    return {ReadSetting(key.Get(), L"RegistryKey", kDefaultRegistryKey),
            ReadSetting(key.Get(), L"IniKey", kDefaultIniKey),
            ReadSetting(key.Get(), L"DefaultKey", kDefaultFallbackKey)};
}

}  // namespace CoreTech_mini
