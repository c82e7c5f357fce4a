#pragma once

#include <string>

namespace CoreTech_mini {

// The three key texts of the scrambling routine. This is obfuscation, not protection: it keeps values away from
// a casual reader and detects damage, but anyone with the keys (readable machine settings) can read the values.
// The keys are machine settings under HKLM\SOFTWARE\QDX\CoreTech_mini (REG_SZ values "RegistryKey", "IniKey"
// and "DefaultKey"); a missing or malformed setting falls back to the built-in default below.
struct ScrambleKeys {
    std::string registry;
    std::string ini;
    std::string fallback;
};

inline constexpr const wchar_t* kScrambleKeysPath = L"SOFTWARE\\QDX\\CoreTech_mini";
inline constexpr const char* kDefaultRegistryKey = "{6F1C2A3E-8B4D-4E7A-9C21-3D5B7E9A0F14}";
inline constexpr const char* kDefaultIniKey = "{B2E47D90-1A3C-4F58-8E6D-07C9A1B3D5E2}";
inline constexpr const char* kDefaultFallbackKey = "{0D9A6B2C-5E3F-4A17-B8C4-92E1F7A3C6D8}";

// Reads the machine setting on every call, so a changed setting applies to the next value.
ScrambleKeys LoadScrambleKeys();

// True for a braced GUID text of 38 characters.
bool IsBracedGuidText(const std::string& text) noexcept;

}  // namespace CoreTech_mini
