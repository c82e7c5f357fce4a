// Test program: starts a child that ends with this process, from a thread that has ended by the time it reports.
//   tied_starter <own pid namespace: 0|1> <uid> <program> [arguments...]
// The child runs as <uid> (with that gid, no groups), in "/", with /dev/null as its standard streams. Prints
// "started <pid>" once the thread that started it has been joined (or "failed <error>"), then reads stdin to its end
// and exits normally.
#include "platform/process/ExitCode.h"
#include "platform/process/Process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 4) return 64;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const auto uid = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    platform::ProcessOptions options;
    for (int i = 4; i < argc; ++i) options.arguments.push_back(argv[i]);
    options.credentials = platform::ProcessCredentials{uid, uid, {}};
    options.workingFolder = "/";
    options.exitCodeChannel = false;
    options.stdinFd = options.stdoutFd = options.stderrFd = null;
    options.endsWithThisProcess = true;
    options.ownProcessNamespace = std::strcmp(argv[1], "1") == 0;
    platform::Process child;
    std::error_code error;
    std::thread starter([&] { child = platform::Process::Start(argv[3], options, error); });
    starter.join();
    if (child.IsValid()) {
        std::printf("started %u\n", child.Id());
    } else {
        std::printf("failed %s\n", error.message().c_str());
    }
    std::fflush(stdout);
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return platform::FinishProcess(child.IsValid() ? 0 : 1);
}
