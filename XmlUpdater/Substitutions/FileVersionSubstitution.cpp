/*
 * Asks the injected reader for four version numbers and joins them with dots. When the reader
 * fails, the step it reports selects the log message, and the result is kUnknownValue whatever the
 * step; an exception ends the same way.
 */
#include "XmlUpdater/Substitutions/FileVersionSubstitution.h"

#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/Substitutions/SubstitutionLog.h"

namespace XMLUpdater::v3 {

std::wstring CFileVersionSubstitution::Substitute(const std::wstring& arguments, CSubstitutionManager*) {
    constexpr const wchar_t* kFunction = L"XMLUpdater::v3::CFileVersionSubstitution::Substitute";
    try {
        std::array<std::uint16_t, 4> parts{};
        // The starting value matters when there is no reader: the call below is skipped, and the
        // switch then logs the InfoSize message.
        IFileVersionReader::Failure failure = IFileVersionReader::Failure::InfoSize;
        if (reader_ && reader_->ReadFileVersion(arguments, parts, failure)) {
            return std::to_wstring(parts[0]) + L"." + std::to_wstring(parts[1]) + L"." + std::to_wstring(parts[2]) +
                   L"." + std::to_wstring(parts[3]);
        }
        // There is no default branch. An enumerator added to Failure needs a case here, or its
        // failures return kUnknownValue without a log line.
        switch (failure) {
            case IFileVersionReader::Failure::InfoSize:
                XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"Unable to get file version info for file: %s",
                               arguments.c_str());
                break;
            case IFileVersionReader::Failure::InfoData:
                XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"Unable to get file version data for file: %s",
                               arguments.c_str());
                break;
            case IFileVersionReader::Failure::Query:
                XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"VerQueryValue failed for file: %s",
                               arguments.c_str());
                break;
            case IFileVersionReader::Failure::NoFixedInfo:
                XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"Can't read version info for: %s",
                               arguments.c_str());
                break;
        }
    } catch (...) {
        XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"Unable to get file version info for file: %s",
                       arguments.c_str());
    }
    return kUnknownValue;
}

}  // namespace XMLUpdater::v3
