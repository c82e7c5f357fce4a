// qdx-provision: deploys an app package into the machine image for all users (see Provisioner).

#include "InstallCore/src/AppxInstaller/Provisioner.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    InstallCore::Provisioner provisioner;
    return provisioner.Run(arguments, std::cout, std::cerr);
}
