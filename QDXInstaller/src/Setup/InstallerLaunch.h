#pragma once

#include "platform/process/Process.h"

#include <string>

namespace Installer {

// Starts the installer `name` of the open extraction folder `folderFd`: opened once through that folder, checked
// on that descriptor as InstallCore::FileLocker checks (who may change it, its signature) and run from that very
// descriptor, so the file checked is the file that runs. `path` names it in log lines. Invalid (logged) when it is
// missing, refused or cannot be started.
platform::Process StartInstaller(int folderFd, const std::string& name, const std::wstring& path,
                                 const platform::ProcessOptions& launch);

}  // namespace Installer
