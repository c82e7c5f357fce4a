#pragma once

#include "platform/process/Process.h"

#include <string>
#include <vector>

namespace Installer {

// The page's "open the installed programs list": a command the machine names in its settings, run as the user that
// holds the page's display while the UI host runs (the desktop user, else the host's own account in the host's
// home), never as root: on X any client of the display, the page's among them, can drive a window there.
// HKLM\SOFTWARE\Corvane\Installer, value "InstalledProgramsCommand": REG_MULTI_SZ, one argument per element, the
// first an absolute program path. Only root can write the machine store.
class InstalledProgramsListCommand {
public:
    static constexpr const wchar_t* kKey = L"SOFTWARE\\Corvane\\Installer";
    static constexpr const wchar_t* kValue = L"InstalledProgramsCommand";

    // The command's argument vector; empty when the setting is absent or unusable.
    static std::vector<std::string> ReadCommand();
    // Starts the command; an invalid process (logged) when there is none, no user but root would run it, or it cannot
    // start.
    static platform::Process Start();
    // Starts the command without waiting for it; false when it did not start.
    static bool Run() { return Start().IsValid(); }
};

}  // namespace Installer
