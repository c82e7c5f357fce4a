/*
 * Turns a script's shortcut instruction into a desktop entry file. Execute collects and expands
 * the attributes, rejects unusable paths and hands the texts to CreateShortcut, which fills a
 * DesktopEntry and writes its text into the already existing destination folder. EntryPath picks
 * the file name on the way. Errors from the file system arrive as errno values and are logged in
 * HRESULT form. IgnoreError can turn a failed write into success, but not a missing or unusable
 * path.
 */
#include "InstallCore/src/InstallEngine/CreateShortcutCommand.h"

#include "InstallCore/src/InstallEngine/CommandUtils.h"
#include "InstallCore/src/InstallEngine/DesktopEntry.h"
#include "InstallCore/src/InstallEngine/ScriptPath.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "platform/commandline/CommandLine.h"
#include "platform/filesystem/AtomicFile.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/text/AsciiText.h"
#include "platform/text/TextEncoding.h"

#include <exception>
#include <filesystem>

namespace InstallCore {
namespace {

constexpr std::uint32_t kHResultFromWin32 = 0x80070000u;
constexpr const wchar_t* kLinkSuffix = L".lnk";
constexpr const wchar_t* kEntrySuffix = L".desktop";

// Puts the low 16 bits of the Win32 code under the Win32 facility prefix: a mapped code of 5
// becomes 0x80070005. The mask keeps a larger code from changing the prefix.
std::uint32_t HResultOfErrno(int error) {
    return kHResultFromWin32 | (XMLUpdater::v3::Win32ErrorFromErrno(error) & 0xFFFFu);
}

}  // namespace

// For "App.LNK" the suffix length is 4, so the first 3 characters stay and the result is
// "App.desktop". A destination with another ending, or one shorter than the suffix, comes back
// unchanged.
std::wstring CreateShortcutCommand::EntryPath(const std::wstring& destination) {
    const std::size_t suffix = std::char_traits<wchar_t>::length(kLinkSuffix);
    if (destination.size() >= suffix) {
        if (platform::EqualsIgnoringAsciiCase(std::wstring_view(destination).substr(destination.size() - suffix),
                                              kLinkSuffix)) {
            return destination.substr(0, destination.size() - suffix) + kEntrySuffix;
        }
    }
    return destination;
}

bool CreateShortcutCommand::CreateShortcut(const std::wstring& source, const std::wstring& arguments,
                                           const std::wstring& description, const std::wstring& destination,
                                           const std::wstring& appId) {
    CORE_LOG(6, L"Create shortcut for \"%ls\" at \"%ls\"", source.c_str(), destination.c_str());
    const std::filesystem::path program = XMLUpdater::v3::ToFileSystemPath(source);
    const std::filesystem::path entry = XMLUpdater::v3::ToFileSystemPath(EntryPath(destination));

    DesktopEntry content;
    // The visible name is the file name without its last extension, so "Tool.desktop" shows as
    // "Tool".
    content.name = entry.stem().string();
    content.comment = platform::WideToUtf8(description);
    content.program = program.string();
    // The arguments as the target would have received them from its command line.
    std::vector<std::wstring> split = platform::SplitCommandLine(L"\"" + source + L"\" " + arguments);
    // The quoted source was put in front only so that the splitter sees a complete command line
    // with a program first. It is dropped here because the entry keeps the program in a field of
    // its own; left in, the program would receive its own path as first argument.
    if (!split.empty()) split.erase(split.begin());
    for (const std::wstring& argument : split) content.arguments.push_back(platform::WideToUtf8(argument));
    content.workingFolder = program.parent_path().string();
    content.icon = program.string();
    content.appId = platform::WideToUtf8(appId);

    std::error_code error;
    platform::CheckedFolderOptions options;
    // A missing folder is therefore a failure here; unlike CREATEDIR, there is no second attempt
    // that makes it.
    options.createMissing = false;
    const platform::UniqueFd folder = platform::OpenCheckedAbsoluteFolder(
        std::filesystem::absolute(entry, error).parent_path().lexically_normal(), options, error);
    // The order matters: the write needs an open folder and a file name. It goes through the
    // descriptor that was just checked, with the bare file name, so the folder's path is not
    // looked up again between check and write.
    if (!folder || entry.filename().empty() ||
        !platform::WriteFileAtomically(folder.Get(), entry.filename().string(), content.Text(), {}, error)) {
        CORE_LOG(6, L"Failed to call IPersistFile::Save. Error:0x%08X", HResultOfErrno(error.value()));
        return false;
    }
    return true;
}

bool CreateShortcutCommand::Execute(XMLUpdater::v3::AttributeTable& attributes,
                                    XMLUpdater::v3::CSubstitutionManager* substitutor,
                                    std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender>) {
    using CommandUtils::Attribute;
    if (substitutor == nullptr) {
        CORE_LOG(4, L"Invalid substitutor");
        return false;
    }
    std::wstring source = Attribute(attributes, L"Source");
    std::wstring arguments = Attribute(attributes, L"Args");
    std::wstring description = Attribute(attributes, L"Description");
    std::wstring destination = Attribute(attributes, L"Destination");
    std::wstring appId = Attribute(attributes, L"AppID");
    std::wstring ignoreError = Attribute(attributes, L"IgnoreError");
    if (source.empty() || destination.empty()) {
        CORE_LOG(4, L"Failed to create shortcut for \"%ls\" at \"%ls\". Error: missing source or destination",
                 source.c_str(), destination.c_str());
        return false;
    }
    // The emptiness test above saw the raw attributes. What source and destination expand to is
    // judged only by the ScriptPath checks below, so those must follow this loop.
    for (std::wstring* text : {&source, &arguments, &description, &destination, &appId, &ignoreError}) {
        substitutor->Substitute(*text);
    }
    // Never ignored: the entry would land beside the program.
    if (!ScriptPath::Usable(L"CREATESHORTCUT", L"Source", source) ||
        !ScriptPath::Usable(L"CREATESHORTCUT", L"Destination", destination)) {
        return false;
    }
    try {
        if (CreateShortcut(source, arguments, description, destination, appId)) return true;
        // IgnoreError, with false as its fallback, decides only when CreateShortcut returns false.
        // An exception ends in the handler below and fails the instruction whatever IgnoreError
        // says.
        return CommandUtils::ParseBoolAttribute(ignoreError, false);
    } catch (const std::exception& exception) {
        CORE_LOG(6, L"Failed to create shortcut. Error: %hs", exception.what());
        return false;
    }
}

}  // namespace InstallCore
