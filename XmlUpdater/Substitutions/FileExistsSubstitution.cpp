/*
 * Tests a path and answers with the literal text TRUE or FALSE, folding failures into FALSE so
 * that the text being substituted never receives an unknown marker.
 */
#include "XmlUpdater/Substitutions/FileExistsSubstitution.h"

#include "XmlUpdater/Engine/FileUtils.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/Substitutions/SubstitutionLog.h"
#include "core_tech/error_report.h"

#include <filesystem>
#include <system_error>

namespace XMLUpdater::v3 {

std::wstring CFileExistsSubstitution::Substitute(const std::wstring& arguments, CSubstitutionManager*) {
    try {
        // With an error code passed in, a failed lookup returns false instead of throwing. The
        // code is not read, so such a failure gives FALSE without a log line; only exceptions
        // reach the handler below.
        std::error_code error;
        // A dangling link names nothing that can be opened, so it does not count.
        return std::filesystem::exists(ToFileSystemPath(arguments), error) ? L"TRUE" : L"FALSE";
    } catch (...) {
        XMLUPDATER_LOG(3, kSubstitutionLogSource, L"XMLUpdater::v3::CFileExistsSubstitution::Substitute",
                       L"Could not look for %s, answered FALSE: %s", arguments.c_str(),
                       core_tech::v1::describe_current_exception().c_str());
        return L"FALSE";
    }
}

}  // namespace XMLUpdater::v3
