#include "InstallCore/src/InstallEngine/CreateDirCommand.h"

#include "InstallCore/src/InstallEngine/CommandUtils.h"
#include "InstallCore/src/InstallEngine/ScriptPath.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "platform/CheckedFolder.h"

#include <cerrno>
#include <system_error>

namespace InstallCore {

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
    const std::filesystem::path folder = ScriptPath::Absolute(destination);
    platform::CheckedFolderOptions options;
    options.createMissing = false;
    std::error_code error;
    if (platform::OpenCheckedAbsoluteFolder(folder, options, error)) return true;
    // Only a missing part is made; a link, a file or a folder others may change on the way stays a failure.
    if (error == std::errc::no_such_file_or_directory) {
        options.createMissing = true;
        error.clear();
        if (platform::OpenCheckedAbsoluteFolder(folder, options, error)) return true;
    }
    CORE_LOG(4, L"Unable to create destination directory %ls. Error: %hs", destination.c_str(),
             error.message().c_str());
    return false;
}

}  // namespace InstallCore
