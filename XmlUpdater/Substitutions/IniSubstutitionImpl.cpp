/*
 * Splits the argument into file, section and key and passes them to CSubInfoDatReader, together
 * with the scrambled flag fixed when the handler was built. A missing separator, a failed read or
 * an exception is logged and gives kUnknownValue.
 */
#include "XmlUpdater/Substitutions/IniSubstutitionImpl.h"

#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/Substitutions/SubInfoDatReader.h"
#include "XmlUpdater/Substitutions/SubstitutionLog.h"

namespace XMLUpdater::v3 {

std::wstring CIniSubstutitionImpl::Substitute(const std::wstring& arguments, CSubstitutionManager*) {
    return GetIniValueImpl(arguments, scrambled_);
}

std::wstring CIniSubstutitionImpl::GetIniValueImpl(const std::wstring& arguments, bool scrambled) {
    constexpr const wchar_t* kFunction = L"XMLUpdater::v3::CIniSubstutitionImpl::GetIniValueImpl";
    try {
        const std::size_t bar = arguments.find(L'|');
        if (bar == std::wstring::npos) {
            XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"Error: No path provided for the ini file");
            return kUnknownValue;
        }
        const std::wstring path = arguments.substr(0, bar);
        const std::wstring rest = arguments.substr(bar + 1);
        const std::size_t at = rest.find(L'@');
        if (at == std::wstring::npos) {
            XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"Error: No section name provided for the ini key");
            return kUnknownValue;
        }
        std::wstring value;
        // The first '@' ends the section, so "Main@k@x" reads key "k@x" of "Main". Empty parts are
        // passed on unchanged.
        if (!CSubInfoDatReader::ReadString(path, rest.substr(0, at), rest.substr(at + 1), value, scrambled)) {
            XMLUPDATER_LOG(4, kSubstitutionLogSource, kFunction, L"Unable to read the ini value, key: %s",
                           arguments.c_str());
            return kUnknownValue;
        }
        return value;
    } catch (...) {
        XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"failed to read ini value: %s", arguments.c_str());
        return kUnknownValue;
    }
}

}  // namespace XMLUpdater::v3
