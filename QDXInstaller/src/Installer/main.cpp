#include "QDXInstaller/src/Common/RoostSdkSettingsClient.h"
#include "QDXInstaller/src/Installer/InstallerMain.h"
#include "platform/commandline/CommandLine.h"
#include "platform/console/Console.h"
#include "platform/memory/HeapArenas.h"
#include "platform/process/ExitCode.h"
#include "platform/process/TerminationSignals.h"

#include <string>

int main(int argc, char** argv) {
    platform::UseOneHeapArena();
    const std::wstring commandLine = platform::ProgramCommandLine(argc, argv);
    Installer::RoostSdkSettingsClient::RegisterConnector();
    const std::int32_t code = Installer::wWinMain(commandLine.c_str());
    // A shell shows only the low 8 bits of the status; the last console line carries the whole code.
    static_cast<void>(platform::WriteConsoleText(platform::ConsoleStream::Error,
                                                 "Exit code: " + std::to_string(code) + "\n"));
    const int status = platform::FinishProcess(code);
    // Told to stop (SIGTERM, Ctrl-C) while its UI host ran: the run has cleaned up; its parent learns what ended it.
    if (const int signal = platform::CaughtTerminationSignal(); signal != 0) platform::EndWithSignal(signal);
    return status;
}
