// Test program: holds a named event for the test and answers on stdout.
//   event_holder <name> <manual 0|1>   Create (not signalled), print "status=<last error>"
//   then one command per stdin line: "set" -> "set=<0|1>", "reset" -> "reset=<0|1>", "wait" -> "wait=<result>"
//   (no limit); end of stdin ends the program without closing the handle itself.
#include "platform/event/NamedEvent.h"
#include "platform/process/ExitCode.h"
#include "platform/text/TextEncoding.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    platform::NamedEvent event =
        platform::NamedEvent::Create(platform::Utf8ToWide(argv[1]), std::strcmp(argv[2], "1") == 0, false);
    std::printf("status=%u\n", static_cast<unsigned>(event.Status()));
    std::fflush(stdout);
    if (!event) return platform::FinishProcess(1);
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        if (std::strncmp(line, "set", 3) == 0) {
            std::printf("set=%d\n", event.Set() ? 1 : 0);
        } else if (std::strncmp(line, "reset", 5) == 0) {
            std::printf("reset=%d\n", event.Reset() ? 1 : 0);
        } else if (std::strncmp(line, "wait", 4) == 0) {
            std::printf("wait=%u\n", static_cast<unsigned>(event.Wait(platform::NamedEvent::kInfinite)));
        }
        std::fflush(stdout);
    }
    return platform::FinishProcess(0);
}
