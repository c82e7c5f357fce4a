#include "QDXInstaller/src/Flows/ShortcutRetarget.h"

#include "InstallCore/src/InstallEngine/DesktopEntry.h"
#include "platform/filesystem/AtomicFile.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/volume/DirectoryFiles.h"

#include <sstream>

namespace Installer {
namespace {

constexpr std::uint64_t kLargestEntry = 1024 * 1024;

bool StartsWith(const std::string& line, const char* key) {
    return line.rfind(key, 0) == 0;
}

}  // namespace

std::string RetargetDesktopEntryText(const std::string& text, const std::string& target, const std::string& argument) {
    const std::string exec = "Exec=" + InstallCore::DesktopEntry::EscapeValue(
                                           InstallCore::DesktopEntry::QuoteExecArgument(target) + " " +
                                           InstallCore::DesktopEntry::QuoteExecArgument(argument));
    std::istringstream lines(text);
    std::string line;
    std::string result;
    bool inMain = false;
    bool sawMain = false;
    bool wroteExec = false;
    const auto finishMain = [&] {
        if (inMain && !wroteExec) result += exec + "\n";
        wroteExec = true;
    };
    while (std::getline(lines, line)) {
        if (!line.empty() && line.front() == '[') {
            finishMain();
            inMain = line == "[Desktop Entry]";
            if (inMain) {
                sawMain = true;
                wroteExec = false;
            }
            result += line + "\n";
            continue;
        }
        if (inMain && (StartsWith(line, "Icon=") || StartsWith(line, "TryExec="))) continue;
        if (inMain && StartsWith(line, "Exec=")) {
            if (!wroteExec) result += exec + "\n";
            wroteExec = true;
            continue;
        }
        result += line + "\n";
    }
    finishMain();
    if (!sawMain) result = "[Desktop Entry]\nType=Application\n" + exec + "\n" + result;
    return result;
}

bool RetargetShortcutAt(int folderFd, const std::string& oldName, const std::string& newName,
                        const std::string& target, const std::string& argument) {
    int error = 0;
    platform::EntryFacts facts;
    if (!platform::StatAt(folderFd, oldName, facts, error) || facts.type != platform::EntryType::File) return false;
    if (oldName != newName && !platform::RenameAt(folderFd, oldName, folderFd, newName, error)) return false;
    const platform::UniqueFd file = platform::OpenFileAt(folderFd, newName, platform::OpenAtMode::ReadExisting, error);
    if (!file) return false;
    std::uint64_t size = 0;
    if (!platform::GetFileSize(file.Get(), size, error) || size > kLargestEntry) return false;
    std::string text(static_cast<std::size_t>(size), '\0');
    if (size > 0 && !platform::ReadFileFromStart(file.Get(), text.data(), text.size(), error)) return false;
    platform::AtomicFileOptions options;
    options.keepReplacedAttributes = true;
    std::error_code writeError;
    return platform::WriteFileAtomically(folderFd, newName, RetargetDesktopEntryText(text, target, argument),
                                         options, writeError);
}

}  // namespace Installer
