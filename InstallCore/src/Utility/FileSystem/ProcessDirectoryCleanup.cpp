#include "InstallCore/src/Utility/FileSystem/ProcessDirectoryCleanup.h"

#include "InstallCore/src/Utility/FileSystem/DirectoryCleanup.h"
#include "InstallCore/src/Utility/FileSystem/TextConversion.h"
#include "InstallCore/src/Utility/Process/CurrentProcess.h"
#include "Integration/core_log.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/volume/DirectoryFiles.h"

#include <exception>
#include <system_error>
#include <utility>

namespace InstallCore {
namespace {

namespace fs = std::filesystem;

fs::path WithoutTrailingSeparators(const std::wstring& text) {
    std::string native = WideToUtf8(text);
    while (native.size() > 1 && native.back() == '/') native.pop_back();
    return fs::path(native);
}

}  // namespace

ProcessDirectoryCleanup::ProcessDirectoryCleanup(bool enabled, std::wstring prefix, std::wstring processFolder)
    : enabled(enabled), prefix(std::move(prefix)), processFolder_(std::move(processFolder)) {}

ProcessDirectoryCleanup::~ProcessDirectoryCleanup() {
    if (!Cleanup()) CORE_LOG(4, L"Failed to clean up process directory");
}

bool ProcessDirectoryCleanup::Cleanup() {
    if (!enabled) return true;
    try {
        const std::wstring processFolder = processFolder_.empty() ? get_process_directory() : processFolder_;
        if (processFolder.empty()) {
            CORE_LOG(4, L"Failed to find process directory. Failed to clean up process directory.");
            return false;
        }
        const fs::path folder = WithoutTrailingSeparators(processFolder);
        const std::string name = folder.filename().native();
        const std::string wanted = WideToUtf8(prefix);
        if (name.empty() || name.compare(0, wanted.size(), wanted) != 0) return true;
        // Only the setup program's extraction folders go: a folder of that name anywhere else is somebody's own.
        const fs::path parent = platform::MachinePath(platform::MachinePlace::ProgramData);
        std::error_code sameError;
        if (parent.empty() || !fs::equivalent(folder.parent_path(), parent, sameError) || sameError) {
            CORE_LOG(6, L"Process directory %ls is not an extraction folder; it is kept", processFolder.c_str());
            return true;
        }
        // What is removed is the entry of that name in ProgramData reached by the checked walk, whatever the
        // program's path text says.
        std::error_code error;
        platform::CheckedFolderOptions options;
        options.createMissing = false;
        const platform::UniqueFd parentFd = platform::OpenCheckedMachineFolder(parent, options, error);
        if (!parentFd) {
            CORE_LOG(4, L"Failed to open %ls to clean up process directory. Error: %hs",
                     Utf8ToWide(parent.native()).c_str(), error.message().c_str());
            return false;
        }
        platform::EntryFacts facts;
        int statError = 0;
        if (!platform::StatAt(parentFd.Get(), name, facts, statError) || facts.type == platform::EntryType::Missing) {
            return true;
        }
        const std::wstring wideFolder = Utf8ToWide(folder.native());
        CORE_LOG(6, L"Remove process directory: %ls", wideFolder.c_str());
        if (DeleteDirectoryTreeAt(parentFd.Get(), Utf8ToWide(parent.native()), name)) return true;
        return DeleteDirectoryOnReboot(wideFolder);
    } catch (const std::exception& exception) {
        CORE_LOG(4, L"Failed to clean up process directory. Exception: %hs", exception.what());
        return false;
    }
}

}  // namespace InstallCore
