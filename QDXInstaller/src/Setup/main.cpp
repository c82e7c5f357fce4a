/*
 * Gathers the arguments as wide strings with the program's own file name and folder, runs
 * SetupMain on them and ends the process through FinishProcess.
 */
#include "InstallCore/src/Utility/Process/CurrentProcess.h"
#include "QDXInstaller/src/Setup/SetupMain.h"
#include "platform/process/ExitCode.h"
#include "platform/text/TextEncoding.h"

int main(int argc, char** argv) {
    Installer::SetupInvocation invocation;
    // Starts at 1 because argv[0] is not an argument.
    for (int i = 1; i < argc; ++i) invocation.arguments.push_back(platform::Utf8ToWide(argv[i]));
    get_process_file_name(invocation.ownFileName);
    invocation.ownFolder = get_process_directory();
    return platform::FinishProcess(Installer::SetupMain(invocation));
}
