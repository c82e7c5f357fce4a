#include "QDXInstaller/src/Common/RoostSdkSettingsClient.h"
#include "QDXInstaller/src/Installer/InstallerMain.h"
#include "platform/commandline/CommandLine.h"
#include "platform/console/Console.h"
#include "platform/memory/HeapArenas.h"
#include "platform/process/ExitCode.h"

#include <string>

int main(int argc, char** argv) {
    platform::UseOneHeapArena();
    const std::wstring commandLine = platform::ProgramCommandLine(argc, argv);
    Installer::RoostSdkSettingsClient::RegisterConnector();
    const std::int32_t code = Installer::wWinMain(commandLine.c_str());
    // A shell shows only the low 8 bits of the status; the last console line carries the whole code.
    static_cast<void>(platform::WriteConsoleText(platform::ConsoleStream::Error,
                                                 "Exit code: " + std::to_string(code) + "\n"));
    return platform::FinishProcess(code);
}
