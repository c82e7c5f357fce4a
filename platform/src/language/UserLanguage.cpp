/*
 * Derives Windows language identifiers and a locale name from the POSIX locale variables. FirstSet
 * walks a list of variables in priority order, reading each through Variable and cleaning it with
 * NormaliseLocale, and Lookup turns the result into a number from kLocales. A table set by
 * SetLocaleVariablesForTesting replaces the environment as a whole, and a single mutex guards it.
 */
#include "platform/language/UserLanguage.h"
#include "platform/process/EnvironmentVariables.h"

#include <cstdlib>
#include <mutex>
#include <string>

namespace platform {
namespace {

// Names must be in the form NormaliseLocale produces, lower case with a hyphen, because Lookup
// compares them exactly.
struct LocaleRow {
    const char* name;
    std::uint32_t lcid;
};

// Regional names first; a bare language maps to the row its Windows neutral form defaults to.
constexpr LocaleRow kLocales[] = {
    {"ar-ae", 14337}, {"ar-sa", 1025},  {"ar-eg", 3073},  {"ar", 1025},      {"bg-bg", 1026},  {"bg", 1026},
    {"ca-es", 1027},  {"ca", 1027},     {"cs-cz", 1029},  {"cs", 1029},      {"da-dk", 1030},  {"da", 1030},
    {"de-de", 1031},  {"de-ch", 2055},  {"de-at", 3079},  {"de-lu", 4103},   {"de", 1031},     {"el-gr", 1032},
    {"el", 1032},     {"en-us", 1033},  {"en-gb", 2057},  {"en-au", 3081},   {"en-ca", 4105},  {"en-nz", 5129},
    {"en-ie", 6153},  {"en-za", 7177},  {"en-ph", 13321}, {"en-in", 16393},  {"en-my", 17417}, {"en-sg", 18441},
    {"en", 1033},     {"es-es", 3082},  {"es-mx", 2058},  {"es-ve", 8202},   {"es-co", 9226},  {"es-pe", 10250},
    {"es-ar", 11274}, {"es-cl", 13322}, {"es-bo", 16394}, {"es", 3082},      {"et-ee", 1061},  {"et", 1061},
    {"fi-fi", 1035},  {"fi", 1035},     {"fr-fr", 1036},  {"fr-be", 2060},   {"fr-ca", 3084},  {"fr-ch", 4108},
    {"fr-lu", 5132},  {"fr", 1036},     {"he-il", 1037},  {"he", 1037},      {"hr-hr", 1050},  {"hr", 1050},
    {"hu-hu", 1038},  {"hu", 1038},     {"it-it", 1040},  {"it-ch", 2064},   {"it", 1040},     {"ja-jp", 1041},
    {"ja", 1041},     {"ko-kr", 1042},  {"ko", 1042},     {"lt-lt", 1063},   {"lt", 1063},     {"lv-lv", 1062},
    {"lv", 1062},     {"nb-no", 1044},  {"nb", 1044},     {"no", 1044},      {"nn-no", 2068},  {"nl-nl", 1043},
    {"nl-be", 2067},  {"nl", 1043},     {"pl-pl", 1045},  {"pl", 1045},      {"pt-br", 1046},  {"pt-pt", 2070},
    {"pt", 1046},     {"ro-ro", 1048},  {"ro", 1048},     {"ru-ru", 1049},   {"ru", 1049},     {"sk-sk", 1051},
    {"sk", 1051},     {"sl-si", 1060},  {"sl", 1060},     {"sr-rs", 9242},   {"sr", 9242},     {"sv-se", 1053},
    {"sv-fi", 2077},  {"sv", 1053},     {"th-th", 1054},  {"th", 1054},      {"tr-tr", 1055},  {"tr", 1055},
    {"uk-ua", 1058},  {"uk", 1058},     {"zh-cn", 2052},  {"zh-tw", 1028},   {"zh-hk", 3076},  {"zh-sg", 4100},
    {"zh", 2052},
};

constexpr std::uint16_t kEnglishUnitedStates = 1033;

// "en_GB.UTF-8@euro" -> "en-gb"; empty for "C" and "POSIX".
std::string NormaliseLocale(std::string_view name) {
    std::string result;
    for (char c : name) {
        if (c == '.' || c == '@') break;
        if (c == '_') c = '-';
        // Plain ASCII arithmetic keeps the result independent of the C locale in force, which
        // tolower would follow.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        result.push_back(c);
    }
    // Runs after the suffix is cut and the case folded, so "C.UTF-8" is emptied too.
    if (result == "c" || result == "posix") result.clear();
    return result;
}

// A function-local static is built on first use, so the lock also works for calls made during
// static initialisation.
std::mutex& OverrideLock() {
    static std::mutex lock;
    return lock;
}

// Hold OverrideLock for as long as the returned reference is in use.
std::optional<LocaleVariables>& Override() {
    static std::optional<LocaleVariables> variables;
    return variables;
}

// While an override is set, a name it lacks reads as empty and does not fall back to the
// environment. Unset and empty variables look the same to callers.
std::string Variable(const char* name) {
    {
        std::scoped_lock lock(OverrideLock());
        if (const auto& table = Override()) {
            for (const auto& [key, value] : *table) {
                if (key == name) return value;
            }
            return {};
        }
    }
    return ReadEnvironmentVariable(name).value_or(std::string());
}

// Skips variables that are empty or normalise to nothing: with LC_ALL=C and LANG=de_DE.UTF-8 the
// result is "de-de". LANGUAGE=fr:de gives "fr".
std::string FirstSet(std::initializer_list<const char*> variables) {
    for (const char* variable : variables) {
        std::string text = Variable(variable);
        if (text.empty()) continue;
        // LANGUAGE is a priority list: its first entry counts.
        const auto colon = text.find(':');
        if (colon != std::string::npos) text.resize(colon);
        const std::string normal = NormaliseLocale(text);
        if (!normal.empty()) return normal;
    }
    return {};
}

// Returns 0 when there is no exact row. A region the table lacks does not fall back to its
// language: "fr-xx" gives 0 although "fr" has a row.
std::uint32_t Lookup(const std::string& normal) {
    for (const LocaleRow& row : kLocales) {
        if (normal == row.name) return row.lcid;
    }
    return 0;
}

}  // namespace

// The first usable variable decides even if the table does not know it: LANGUAGE=eo with
// LANG=de_DE gives 1033, not 1031. The narrowing loses nothing, as the largest identifier in the
// table is 18441.
std::uint16_t GetUserDefaultUILanguage() {
    const std::uint32_t lcid = Lookup(FirstSet({"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}));
    return lcid == 0 ? kEnglishUnitedStates : static_cast<std::uint16_t>(lcid);
}

// The name is not checked against kLocales, and the output keeps its old value when false is
// returned.
bool GetUserDefaultLocaleName(std::wstring& name) {
    const std::string normal = FirstSet({"LC_ALL", "LC_TIME", "LANG"});
    if (normal.empty()) return false;
    name.clear();
    bool region = false;
    for (char c : normal) {
        // Letters after the first hyphen become upper case, so "en-gb" turns into "en-GB" and a
        // bare "de" stays as it is.
        if (c == '-') region = true;
        name.push_back(static_cast<wchar_t>(region && c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    }
    return true;
}

// Passing nullopt goes back to the real environment.
void SetLocaleVariablesForTesting(std::optional<LocaleVariables> variables) {
    std::scoped_lock lock(OverrideLock());
    Override() = std::move(variables);
}

// Case and separator do not matter: L"en-GB" and L"en_gb" both give 2057. Unknown names give 0.
std::uint32_t LocaleNameToLCID(std::wstring_view name) {
    std::string narrow;
    for (wchar_t c : name) {
        // The cast below would cut a wide character to its low byte, so U+0165 would pass for 'e'.
        if (c > 0x7F) return 0;
        narrow.push_back(static_cast<char>(c));
    }
    const std::string normal = NormaliseLocale(narrow);
    return normal.empty() ? 0 : Lookup(normal);
}

}  // namespace platform
