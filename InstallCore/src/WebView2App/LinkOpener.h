#pragma once

#include <filesystem>
#include <string>

namespace InstallCore {

// Opens a link the page asked to open in a new window with the desktop's opener, in the desktop user's own
// session (the presenter runs as that user). Only http and https links leave the installer.
class LinkOpener {
public:
    static bool IsOpenable(const std::string& uri);
    // Starts the opener with the link as its one argument (no shell); false when refused or not started.
    static bool Open(const std::string& uri);
    // Tests: another opener program; empty restores the default.
    static void SetProgramForTesting(const std::filesystem::path& program);
};

}  // namespace InstallCore
