#include "QDXInstaller/src/Installer/InstallerMain.h"
#include "platform/CommandLine.h"
#include "platform/ExitCode.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const std::wstring commandLine = platform::ProgramCommandLine(argc, argv);
    const std::int32_t code = Installer::wWinMain(commandLine.c_str());
    // A shell shows only the low 8 bits of the status; the last console line carries the whole code.
    std::fprintf(stderr, "Exit code: %d\n", static_cast<int>(code));
    return platform::FinishProcess(code);
}
