/*
 * Runs the single file copy command. Execute reads the attributes, expands and checks them, and
 * lets CheckedFileCopy do the copy. If asked to, it then removes the source through RemoveSource,
 * so the source is touched only once the copy has been committed. A failure of either step is
 * reported to the installer through Failed and makes the command return false.
 */
#include "InstallCore/src/InstallEngine/CopyFileCommand.h"

#include "InstallCore/src/InstallEngine/CheckedFileCopy.h"
#include "InstallCore/src/InstallEngine/CommandUtils.h"
#include "InstallCore/src/InstallEngine/ScriptPath.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/volume/DirectoryFiles.h"

#include <system_error>

namespace InstallCore {
namespace {

// Removes the source file through its folder, never through a link at its name.
bool RemoveSource(const std::filesystem::path& path, std::error_code& error) {
    int code = 0;
    const platform::UniqueFd folder = platform::OpenFolderNoFollow(path.parent_path(), code);
    platform::EntryFacts facts;
    // Lookup and removal go through the same open folder, so both act on that folder even if its
    // path is changed meanwhile. The order matters: the type must be known before anything is
    // removed.
    if (folder && platform::StatAt(folder.Get(), path.filename().string(), facts, code) &&
        facts.type == platform::EntryType::File &&
        platform::RemoveFileAt(folder.Get(), path.filename().string(), code)) {
        return true;
    }
    // When the entry exists but is not a regular file, no call has failed and `code` can still be
    // 0. EISDIR stands in then, so that the caller gets a real error.
    error = std::error_code(code != 0 ? code : EISDIR, std::generic_category());
    return false;
}

// The page learns why the copy failed.
bool Failed(const XMLUpdater::v3::AttributeTable& attributes, XMLUpdater::v3::CSubstitutionManager* substitutor,
            const std::error_code& error) {
    // Turns the errno value into a Win32 code for the report and marks the failure as not
    // ignorable.
    CommandUtils::ReportInstructionError(L"COPYFILE", CommandUtils::FileErrorCodeForReport(error.value()), attributes,
                                         substitutor, false);
    return false;
}

}  // namespace

bool CopyFileCommand::Execute(XMLUpdater::v3::AttributeTable& attributes,
                              XMLUpdater::v3::CSubstitutionManager* substitutor,
                              std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender>) {
    using CommandUtils::Attribute;
    if (substitutor == nullptr) {
        CORE_LOG(4, L"invalid substitutor");
        return false;
    }
    std::wstring source = Attribute(attributes, L"SourceFile");
    std::wstring destination = Attribute(attributes, L"DestFile");
    // Tested on the raw text, before expansion. A missing attribute ends the command without a
    // report to the installer.
    if (source.empty() || destination.empty()) {
        CORE_LOG(4, L"Unable to read Source and/or DestFile attribute of %ls command", L"COPYFILE");
        return false;
    }
    std::wstring deleteFile = Attribute(attributes, L"DeleteFile");
    // Expands the local copies in place; the attribute table stays as it was.
    for (std::wstring* text : {&source, &destination, &deleteFile}) substitutor->Substitute(*text);
    if (!ScriptPath::Usable(L"COPYFILE", L"SourceFile", source) ||
        !ScriptPath::Usable(L"COPYFILE", L"DestFile", destination)) {
        return false;
    }
    // Anything but the exact text "TRUE" keeps the source file.
    const bool remove = CommandUtils::ParseBoolAttribute(deleteFile, false);
    const std::filesystem::path from = ScriptPath::Absolute(source);

    std::error_code error;
    if (!CheckedFileCopy::CopyFile(from, ScriptPath::Absolute(destination), error)) {
        CORE_LOG(4, L"Unable to create copy files, source file: %ls, destination file: %ls. Error: %hs", source.c_str(),
                 destination.c_str(), error.message().c_str());
        return Failed(attributes, substitutor, error);
    }
    // If this fails, the copy stays although the command returns false. Running the same command
    // again then meets the existing destination file and fails with EEXIST.
    if (remove && !RemoveSource(from, error)) {
        CORE_LOG(4, L"Failed to delete src file: %ls. Error: %hs", source.c_str(), error.message().c_str());
        return Failed(attributes, substitutor, error);
    }
    return true;
}

}  // namespace InstallCore
