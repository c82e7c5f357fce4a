#include "InstallCore/src/InstallEngine/MarkPathForRemovalCommand.h"

#include "InstallCore/src/InstallEngine/CommandUtils.h"
#include "InstallCore/src/InstallEngine/ScriptPath.h"
#include "InstallCore/src/Utility/FileSystem/DirectoryCleanup.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/pendingdelete/PendingDelete.h"
#include "platform/volume/DirectoryFiles.h"

#include <exception>
#include <filesystem>
#include <system_error>

namespace InstallCore {
namespace {

// The entry itself, left where it is until the list is processed. The list is processed without following
// links, so the folder part is registered with the links the script named resolved; the last part is not.
bool MarkOne(const std::filesystem::path& path, const std::wstring& text, int& error) {
    platform::EntryFacts facts;
    const platform::UniqueFd folder = platform::OpenFolderNoFollow(path.parent_path(), error);
    if (!folder) {
        CORE_LOG(4, L"Failed to get file attributes for directory: %ls, error: %d", text.c_str(),
                 static_cast<int>(XMLUpdater::v3::Win32ErrorFromErrno(error)));
        return false;
    }
    if (!platform::StatAt(folder.Get(), path.filename().string(), facts, error)) {
        CORE_LOG(4, L"Failed to get file attributes for directory: %ls, error: %d", text.c_str(),
                 static_cast<int>(XMLUpdater::v3::Win32ErrorFromErrno(error)));
        return false;
    }
    // Nothing to clear: a file's own mode does not keep it from being deleted here.
    std::error_code resolve;
    const std::filesystem::path folderPath = std::filesystem::weakly_canonical(path.parent_path(), resolve);
    const std::filesystem::path entry = resolve ? path : folderPath / path.filename();
    if (!platform::AddPendingDelete(entry, error)) {
        CORE_LOG(4, L"Failed to mark directory %ls for removal, error: %d", text.c_str(),
                 static_cast<int>(XMLUpdater::v3::Win32ErrorFromErrno(error)));
        return false;
    }
    return true;
}

}  // namespace

bool MarkPathForRemovalCommand::Execute(XMLUpdater::v3::AttributeTable& attributes,
                                        XMLUpdater::v3::CSubstitutionManager* substitutor,
                                        std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender>) {
    using CommandUtils::Attribute;
    if (substitutor == nullptr) {
        CORE_LOG(4, L"invalid substitutor");
        return false;
    }
    std::wstring path = Attribute(attributes, L"Path");
    if (path.empty()) {
        CORE_LOG(4, L"Unable to read Path attribute of %ls command", L"MARKPATHFORREMOVAL");
        return false;
    }
    std::wstring recursiveText = Attribute(attributes, L"Recursive");
    std::wstring ignoreError = Attribute(attributes, L"IgnoreError");
    for (std::wstring* text : {&path, &recursiveText, &ignoreError}) substitutor->Substitute(*text);
    // Never ignored: the path would be one beside the program.
    if (!ScriptPath::Usable(L"MARKPATHFORREMOVAL", L"Path", path)) return false;
    const bool recursive = CommandUtils::ParseBoolAttribute(recursiveText, false);
    int error = 0;
    try {
        const std::filesystem::path absolute = ScriptPath::Absolute(path);
        const bool marked =
            recursive ? DeleteDirectoryOnReboot(ScriptPath::Wide(absolute)) : MarkOne(absolute, path, error);
        if (marked) return true;
    } catch (const std::exception& exception) {
        CORE_LOG(4, L"Failed to mark path for removal. Exception: %hs", exception.what());
    }
    const bool ignore = CommandUtils::ParseBoolAttribute(ignoreError, false);
    // Only a failure that fails the script is the installer's business.
    if (!ignore) {
        CommandUtils::ReportInstructionError(L"MARKPATHFORREMOVAL", CommandUtils::FileErrorCodeForReport(error),
                                             attributes, substitutor, false);
    }
    return ignore;
}

}  // namespace InstallCore
