/*
 * Looks up one value of an INI file in three steps: load, find the section, find the key. Each
 * step that fails writes one log line and returns false. The reader is local, so the file is
 * loaded again on every call and nothing is cached.
 */
#include "XmlUpdater/Substitutions/SubInfoDatReader.h"

#include "XmlUpdater/Engine/FileUtils.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/Substitutions/SubstitutionLog.h"

#include "core-tech-mini/Ini/CObfuscatedIniReader.h"
#include "platform/text/TextEncoding.h"

namespace XMLUpdater::v3 {

bool CSubInfoDatReader::ReadString(const std::wstring& path, const std::wstring& section, const std::wstring& key,
                                   std::wstring& value, bool scrambled) {
    constexpr const wchar_t* kFunction = L"XMLUpdater::v3::CSubInfoDatReader::ReadString";
    // The flag tells the reader how to load the file, and it is used again below to judge the
    // single entry.
    CoreTech_mini::CObfuscatedIniReader reader(scrambled);
    if (!reader.Load(platform::Utf8ToWide(ToFileSystemPath(path).string()))) {
        XMLUPDATER_LOG(3, kSubstitutionLogSource, kFunction, L"CObfuscatedIniReader cannot load file: %s",
                       path.c_str());
        return false;
    }
    const auto found = reader.sections.find(section);
    if (found == reader.sections.end()) {
        XMLUPDATER_LOG(3, kSubstitutionLogSource, kFunction, L"No section found for %s", section.c_str());
        return false;
    }
    const CoreTech_mini::CObfuscatedIniReader::KeyMap entries = found->second;
    const auto entry = entries.find(key);
    // A scrambled file whose value was left in plain text was not written by the product: treat it as absent.
    if (entry == entries.end() || (scrambled && !entry->second.scrambled)) {
        XMLUPDATER_LOG(3, kSubstitutionLogSource, kFunction, L"Key was not found: %s", key.c_str());
        return false;
    }
    // The output is assigned only here, so after a false return the caller's string still holds
    // what it held before.
    value = entry->second.text;
    return true;
}

}  // namespace XMLUpdater::v3
