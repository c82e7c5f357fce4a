#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace InstallCore {

// One user language of the language map: the resource culture that serves it.
struct LanguageMapEntry {
    bool rightToLeft = false;
    std::wstring cultureCode;
    std::uint32_t resourceLcid = 0;
};

// User LCID -> the culture that serves it.
using LanguageMap = std::map<std::uint32_t, LanguageMapEntry>;

// Chooses the culture of the user interface from the language map ("data\langmap.xml") and the user's language.
// A user language without an entry gives "en-us", 1033, left to right.
class LanguageSelection {
public:
    LanguageSelection() = default;
    virtual ~LanguageSelection() = default;

    // Parse into this object's map, then SelectCulture into its fields; false (nothing else changed) when the
    // map does not parse.
    virtual bool Initialize(const std::wstring& languageMapText);
    virtual std::wstring GetCultureCode(bool& rightToLeft) const;
    virtual std::uint32_t GetLCID() const;
    // The LCID of the user's language: the interface language, refined by the regional format when both share
    // the primary language (an English interface with a British format gives 2057).
    virtual std::uint32_t GetPresentationLCID() const;

    // Replaces map on success; leaves it unchanged on failure. Entries with an unusable number are skipped.
    bool Parse(const std::wstring& languageMapText, LanguageMap& map) const;
    void SelectCulture(std::uint32_t& lcid, std::wstring& cultureCode, bool& rightToLeft) const;

    LanguageMap& Map() { return languageMap_; }
    const LanguageMap& Map() const { return languageMap_; }

private:
    LanguageMap languageMap_;
    std::uint32_t lcid_ = 0;
    std::wstring cultureCode_;
    bool rightToLeft_ = false;
};

}  // namespace InstallCore
