/*
 * Runs the folder copy command: it reads the attributes, expands variables in them, checks both
 * paths and hands the work to CheckedFileCopy. The recursive and the flat mode part ways after
 * that, with different rules for creating the destination and for a source that cannot be deleted.
 * Deletion starts only after CopyFolder has returned true, which means its files are already
 * committed. Copy failures are also reported to the installer through Failed, while bad arguments
 * only make the command return false.
 */
#include "InstallCore/src/InstallEngine/CopyDirCommand.h"

#include "InstallCore/src/InstallEngine/CheckedFileCopy.h"
#include "InstallCore/src/InstallEngine/CommandUtils.h"
#include "InstallCore/src/InstallEngine/ScriptPath.h"
#include "InstallCore/src/Utility/FileSystem/DirectoryCleanup.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"

#include <system_error>

namespace InstallCore {
namespace {

// The page learns why the copy failed.
bool Failed(const XMLUpdater::v3::AttributeTable& attributes, XMLUpdater::v3::CSubstitutionManager* substitutor,
            const std::error_code& error) {
    // The errno value is translated to a Win32 code first. The last argument marks the failure as
    // one that cannot be ignored.
    CommandUtils::ReportInstructionError(L"COPYDIR", CommandUtils::FileErrorCodeForReport(error.value()), attributes,
                                         substitutor, false);
    return false;
}

}  // namespace

bool CopyDirCommand::Execute(XMLUpdater::v3::AttributeTable& attributes,
                             XMLUpdater::v3::CSubstitutionManager* substitutor,
                             std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender>) {
    using CommandUtils::Attribute;
    if (substitutor == nullptr) {
        CORE_LOG(4, L"invalid substitutor");
        return false;
    }
    std::wstring source = Attribute(attributes, L"Source");
    std::wstring destination = Attribute(attributes, L"Dest");
    if (source.empty() || destination.empty()) {
        CORE_LOG(4, L"Unable to read Source and/or Dest attribute of %ls command", L"COPYDIR");
        return false;
    }
    std::wstring deleteSource = Attribute(attributes, L"DeleteSource");
    std::wstring recursiveText = Attribute(attributes, L"Recursive");
    // Only these local copies are expanded. The table keeps its raw text, which the error report
    // expands for itself.
    for (std::wstring* text : {&source, &destination, &deleteSource, &recursiveText}) substitutor->Substitute(*text);
    // Checked after expansion, because a variable may supply part or all of a path.
    if (!ScriptPath::Usable(L"COPYDIR", L"Source", source) || !ScriptPath::Usable(L"COPYDIR", L"Dest", destination)) {
        return false;
    }
    // Only the exact text "FALSE" turns recursion off, and only "TRUE" turns deletion on. A
    // missing attribute or another spelling, such as "false", keeps the default.
    const bool recursive = CommandUtils::ParseBoolAttribute(recursiveText, true);
    const bool remove = CommandUtils::ParseBoolAttribute(deleteSource, false);
    const std::filesystem::path from = ScriptPath::Absolute(source);
    const std::filesystem::path to = ScriptPath::Absolute(destination);

    std::error_code error;
    if (recursive) {
        // The recursive mode creates the destination along with its missing parents.
        if (!CheckedFileCopy::CopyFolder(from, to, true, true, error)) {
            CORE_LOG(4, L"Unable to create copy directories, source: %ls, dest: %ls", source.c_str(),
                     destination.c_str());
            return Failed(attributes, substitutor, error);
        }
        // The copy is complete; a source that stays behind does not undo it.
        if (remove && !DeleteDirectoryTree(ScriptPath::Wide(from))) {
            CORE_LOG(4, L"Failed to delete src directory %ls. Error: %hs", source.c_str(),
                     std::make_error_code(std::errc::directory_not_empty).message().c_str());
        }
        return true;
    }
    // The flat mode creates nothing: a destination that does not exist is a failure.
    if (!CheckedFileCopy::CopyFolder(from, to, false, false, error)) {
        CORE_LOG(4, L"Unable to copy directory files, source: %ls, dest: %ls.", source.c_str(), destination.c_str());
        return Failed(attributes, substitutor, error);
    }
    // Here a file that cannot be deleted does fail the command, unlike in the recursive mode. The
    // finished copies stay in place.
    if (remove && !CheckedFileCopy::DeleteFolderFiles(from, error)) {
        CORE_LOG(4, L"Unable to delete directory files, source: %ls.", source.c_str());
        return Failed(attributes, substitutor, error);
    }
    return true;
}

}  // namespace InstallCore
