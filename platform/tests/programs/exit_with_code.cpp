// Test program: ends with the code given as its last argument.
//   exit_with_code <code>                   through the exit-code channel (FinishProcess)
//   exit_with_code --status-only <code>     a plain exit status, nothing written to the channel
//   exit_with_code --after-stdin <code>     first reads stdin to its end (a child that blocks until told)
//   exit_with_code --mismatch <written> <status>   writes one code to the channel and exits with another status
#include "platform/process/ExitCode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const char* mode = argc > 2 ? argv[1] : "";
    const auto code = static_cast<std::int32_t>(std::strtol(argv[argc - 1], nullptr, 10));
    if (std::strcmp(mode, "--status-only") == 0) return code & 0xFF;
    if (std::strcmp(mode, "--mismatch") == 0 && argc > 3) {
        platform::FinishProcess(static_cast<std::int32_t>(std::strtol(argv[2], nullptr, 10)));
        return code & 0xFF;
    }
    if (std::strcmp(mode, "--after-stdin") == 0) {
        char buffer[256];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
    }
    return platform::FinishProcess(code);
}
