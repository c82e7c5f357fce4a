#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

// The user's language and regional format, the stand-ins for GetUserDefaultUILanguage,
// GetUserDefaultLocaleName and LocaleNameToLCID. The language comes from the locale environment: the first entry
// of LANGUAGE, else LC_ALL, LC_MESSAGES, LANG; the regional format from LC_ALL, LC_TIME, LANG.
namespace platform {

// The LANGID of the user's interface language; 1033 (English, United States) when none is set or it is unknown.
std::uint16_t GetUserDefaultUILanguage();

// The user's regional format as a locale name in the Windows form ("en-GB"); false when none is set (or only
// "C"/"POSIX").
bool GetUserDefaultLocaleName(std::wstring& name);

// The LCID of a locale name ("en-GB", "en_GB", "en_GB.UTF-8@euro" and a bare "de" all work, case-insensitive);
// 0 when the name is unknown.
std::uint32_t LocaleNameToLCID(std::wstring_view name);

// Tests: the locale variables are read from this table instead of the environment (a variable not listed counts as
// unset); nullopt goes back to the environment. Changing the real environment would race with threads reading it.
using LocaleVariables = std::vector<std::pair<std::string, std::string>>;
void SetLocaleVariablesForTesting(std::optional<LocaleVariables> variables);

}  // namespace platform
