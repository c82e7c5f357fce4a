#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Installer {

// What the setup program knows about itself when it starts.
struct SetupInvocation {
    std::vector<std::wstring> arguments;  // argv[1] onwards, as received
    std::wstring ownFileName;             // the program's file name (tokens are read from it); empty: unknown
    std::wstring ownFolder;               // the program's folder (the migration file lies there)
};

// The setup program: unpacks its payload into a fresh folder under ProgramData, checks `install` there, starts it
// from the checked descriptor with the program's own arguments and the provisioning tokens, and, with /wait,
// passes its exit code on. Returns the program's exit code.
std::int32_t SetupMain(const SetupInvocation& invocation);

}  // namespace Installer
