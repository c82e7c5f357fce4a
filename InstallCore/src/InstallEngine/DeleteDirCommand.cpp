#include "InstallCore/src/InstallEngine/DeleteDirCommand.h"

#include "InstallCore/src/InstallEngine/CommandUtils.h"
#include "InstallCore/src/InstallEngine/ScriptPath.h"
#include "InstallCore/src/Utility/FileSystem/DirectoryCleanup.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"

#include <exception>

namespace InstallCore {

bool DeleteDirCommand::Execute(XMLUpdater::v3::AttributeTable& attributes,
                               XMLUpdater::v3::CSubstitutionManager* substitutor,
                               std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender>) {
    using CommandUtils::Attribute;
    if (substitutor == nullptr) {
        CORE_LOG(4, L"invalid substitutor");
        return false;
    }
    std::wstring folder = Attribute(attributes, L"Dir");
    if (folder.empty()) {
        CORE_LOG(4, L"Unable to read Source attribute of %ls command", L"DELETEDIR");
        return false;
    }
    std::wstring ignoreError = Attribute(attributes, L"IgnoreError");
    for (std::wstring* text : {&folder, &ignoreError}) substitutor->Substitute(*text);
    // Never ignored: the folder would be one beside the program.
    if (!ScriptPath::Usable(L"DELETEDIR", L"Dir", folder)) return false;
    CORE_LOG(6, L"Delete dir: %ls", folder.c_str());
    try {
        // Both helpers walk without following links: a link planted in the tree goes as a link.
        const std::wstring path = ScriptPath::Wide(ScriptPath::Absolute(folder));
        if (DeleteDirectoryTree(path)) return true;
        CORE_LOG(6, L"Try to Delay-Delete dir: %ls", folder.c_str());
        if (DeleteDirectoryOnReboot(path)) return true;
        CORE_LOG(4, L"Failed to Delay-Delete");
    } catch (const std::exception& error) {
        CORE_LOG(4, L"Failed to delete src directory. Exception: %hs", error.what());
    }
    const bool ignore = CommandUtils::ParseBoolAttribute(ignoreError, true);
    // Only a failure that fails the script is the installer's business (a folder that is not there fails here too).
    // The helpers log their own system errors and return none.
    if (!ignore) {
        CommandUtils::ReportInstructionError(L"DELETEDIR", CommandUtils::FileErrorCodeForReport(0), attributes,
                                             substitutor, false);
    }
    return ignore;
}

}  // namespace InstallCore
