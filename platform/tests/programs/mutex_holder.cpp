// Test program: takes a named mutex for the test and answers on stdout.
//   mutex_holder <name>          Create, print "status=<last error>", Wait without limit, print "wait=<result>"
//   then one command per stdin line: "release" -> "released=<0|1>", "wait" -> "wait=<result>";
//   end of stdin ends the program (without releasing: the mutex is abandoned if still owned).
#include "platform/mutex/NamedMutex.h"
#include "platform/process/ExitCode.h"
#include "platform/text/TextEncoding.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    platform::NamedMutex mutex = platform::NamedMutex::Create(platform::Utf8ToWide(argv[1]));
    std::printf("status=%u\n", static_cast<unsigned>(mutex.Status()));
    std::fflush(stdout);
    if (!mutex) return platform::FinishProcess(1);
    std::printf("wait=%u\n", static_cast<unsigned>(mutex.Wait(platform::NamedMutex::kInfinite)));
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        if (std::strncmp(line, "release", 7) == 0) {
            std::printf("released=%d\n", mutex.Release() ? 1 : 0);
        } else if (std::strncmp(line, "wait", 4) == 0) {
            std::printf("wait=%u\n", static_cast<unsigned>(mutex.Wait(platform::NamedMutex::kInfinite)));
        }
        std::fflush(stdout);
    }
    // Leave without closing the handle ourselves, as a program that simply ends would.
    std::fflush(stdout);
    return platform::FinishProcess(0);
}
