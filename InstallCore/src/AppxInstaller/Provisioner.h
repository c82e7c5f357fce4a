#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace InstallCore {

// qdx-provision: the stand-in for the shell that system preparation starts. It takes the shell's arguments
// ("-NonInteractive", "-ExecutionPolicy <policy>" accepted and ignored, "-Command <text>"), accepts exactly the
// provisioning command, requires side-loading to be switched on, stages the package with its dependencies through
// the package store and provisions its family for all users. Like the shell it reports success with exit code 0
// and a failure with 1 and the error text on standard error.
class Provisioner {
public:
    static constexpr int kSuccess = 0;
    static constexpr int kFailure = 1;

    int Run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& error);

    // Whether HKLM's AppModelUnlock "AllowAllTrustedApps" is REG_DWORD 1.
    static bool SideloadingEnabled();
};

}  // namespace InstallCore
