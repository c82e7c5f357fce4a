#pragma once

#include <cstdint>

namespace Installer {

// The life of the installer process on the main thread, in its fixed order of steps; returns the exit code of
// `install` (an installer result code). commandLine is the program's whole command-line text; null reads as empty.
std::int32_t wWinMain(const wchar_t* commandLine);

}  // namespace Installer
