// Test program standing in for the library registrar: appends one line per argument to the file named in
// $QDX_TEST_REGISTRAR_LOG ("arg=<text>", and for a /proc/self/fd/<n> argument "library-bytes=<size of the file
// read through it>"), then ends with the code in $QDX_TEST_REGISTRAR_EXIT (default 0).
#include "platform/process/ExitCode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    const char* logPath = std::getenv("QDX_TEST_REGISTRAR_LOG");
    if (logPath != nullptr) {
        if (std::FILE* log = std::fopen(logPath, "a")) {
            for (int i = 1; i < argc; ++i) {
                std::fprintf(log, "arg=%s\n", argv[i]);
                if (std::strncmp(argv[i], "/proc/self/fd/", 14) != 0) continue;
                long bytes = -1;
                if (std::FILE* library = std::fopen(argv[i], "rb")) {
                    std::fseek(library, 0, SEEK_END);
                    bytes = std::ftell(library);
                    std::fclose(library);
                }
                std::fprintf(log, "library-bytes=%ld\n", bytes);
            }
            std::fclose(log);
        }
    }
    const char* code = std::getenv("QDX_TEST_REGISTRAR_EXIT");
    return platform::FinishProcess(code == nullptr ? 0 : static_cast<std::int32_t>(std::strtoll(code, nullptr, 10)));
}
