/*
 * Runs the script instruction that makes a folder. Execute reads and expands DestDir, turns it
 * into an absolute path and opens that folder at most twice: first without leave to create
 * anything, then, if a part was missing, with it. Exists serves the remaining case, where the
 * first open failed for another reason. A failure left after that is both logged and reported.
 */
#include "InstallCore/src/InstallEngine/CreateDirCommand.h"

#include "InstallCore/src/InstallEngine/CommandUtils.h"
#include "InstallCore/src/InstallEngine/ScriptPath.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/volume/DirectoryFiles.h"

#include <cerrno>
#include <system_error>

namespace InstallCore {
namespace {

// Looks the name up from its opened parent. A parent that cannot be opened gives false too, and
// the error stays local, so Execute still reports the one its own open left.
bool Exists(const std::filesystem::path& path) {
    int error = 0;
    const platform::UniqueFd parent = platform::OpenFolderNoFollow(path.parent_path(), error);
    platform::EntryFacts facts;
    return parent && platform::StatAt(parent.Get(), path.filename().string(), facts, error);
}

}  // namespace

bool CreateDirCommand::Execute(XMLUpdater::v3::AttributeTable& attributes,
                               XMLUpdater::v3::CSubstitutionManager* substitutor,
                               std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender>) {
    if (substitutor == nullptr) {
        CORE_LOG(4, L"invalid substitutor");
        return false;
    }
    std::wstring destination = CommandUtils::Attribute(attributes, L"DestDir");
    if (destination.empty()) {
        CORE_LOG(4, L"Unable to read DestDir attribute of %ls command", L"CREATEDIR");
        return false;
    }
    substitutor->Substitute(destination);
    if (!ScriptPath::Usable(L"CREATEDIR", L"DestDir", destination)) return false;
    const std::filesystem::path folder = ScriptPath::Absolute(destination);
    platform::CheckedFolderOptions options;
    options.createMissing = false;
    std::error_code error;
    if (platform::OpenCheckedAbsoluteFolder(folder, options, error)) return true;
    // Only a missing part is made; a link, a file or a folder others may change on the way stays a failure.
    if (error == std::errc::no_such_file_or_directory) {
        options.createMissing = true;
        // Cleared so that the report below cannot show the earlier missing-folder error as the
        // outcome of this second attempt.
        error.clear();
        if (platform::OpenCheckedAbsoluteFolder(folder, options, error)) return true;
    } else if (Exists(folder)) {
        // Something is there already (a file, a link): nothing is made, and nothing is written through it.
        return true;
    }
    CORE_LOG(4, L"Unable to create destination directory %ls. Error: %hs", destination.c_str(),
             error.message().c_str());
    CommandUtils::ReportInstructionError(L"CREATEDIR", CommandUtils::FileErrorCodeForReport(error.value()), attributes,
                                         substitutor, false);
    return false;
}

}  // namespace InstallCore
