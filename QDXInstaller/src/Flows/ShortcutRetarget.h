#pragma once

#include <string>

namespace Installer {

// Turns the shortcut `oldName` of an open folder into `newName` pointing at `target` with one argument: the file
// is renamed (replacing `newName`) unless the names are equal, then its desktop entry is rewritten whole and
// atomically with the new Exec line and no icon or TryExec. A link or anything but a regular file is never
// followed or changed. Returns false when the file is missing, no regular file, or a step fails.
bool RetargetShortcutAt(int folderFd, const std::string& oldName, const std::string& newName,
                        const std::string& target, const std::string& argument);

// The text of an entry with its Exec replaced (added when missing) and Icon and TryExec dropped in its
// "[Desktop Entry]" group; other groups and keys stay as they were.
std::string RetargetDesktopEntryText(const std::string& text, const std::string& target, const std::string& argument);

}  // namespace Installer
