#include "QDXInstaller/src/Presenter/UIHostEntry.h"
#include "platform/commandline/CommandLine.h"
#include "platform/loading/LibraryLoading.h"
#include "platform/memory/HeapArenas.h"
#include "platform/process/ExitCode.h"
#include "platform/process/NonDumpable.h"

namespace {

// The host runs as a uid other processes may share; none of them may read its memory, environment or files. The
// first priority a program may use, and this file is linked ahead of the libraries: only the loader's work and the
// initialisers of the shared libraries the host links run before it.
__attribute__((constructor(101))) void MakeHostNonDumpable() {
    platform::MakeProcessNonDumpable();
}

// Constant-initialised, so it is valid before any dynamic initialiser runs.
bool g_secureLibrarySearch = false;

// Before the default-priority static objects: none of them may load a library from an unrestricted search.
__attribute__((constructor(110))) void RestrictLibrarySearch() {
    g_secureLibrarySearch = platform::EnableSecureLibrarySearch();
}

}  // namespace

int main(int argc, char** argv) {
    platform::UseOneHeapArena();
    const std::wstring commandLine = platform::ProgramCommandLine(argc, argv);
    constexpr std::int32_t kShowNormal = 1;
    return platform::FinishProcess(Presenter::RunUIHost(commandLine, kShowNormal, g_secureLibrarySearch));
}
