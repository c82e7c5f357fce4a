// Starts or stops a trace session from its own process, for the trace session tests.
//
//   trace_session_tool start <name> <log file>
//   trace_session_tool stop <name>
//
// Prints "result=<Win32 code>" and exits 0 when the request reached the session layer, 4 for bad arguments.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/text/TextEncoding.h"
#include "platform/trace/TraceSession.h"

int main(int argc, char** argv) {
    using namespace platform::trace;
    if (argc < 3) return 4;
    SetTraceWriterProgram(QDX_TRACE_WRITER_PROGRAM);
    platform::DWORD result;
    if (std::strcmp(argv[1], "start") == 0 && argc == 4) {
        TraceSessionSettings settings;
        settings.name = platform::Utf8ToWide(argv[2]);
        settings.logFile = argv[3];
        result = StartTraceSession(settings, nullptr);
    } else if (std::strcmp(argv[1], "stop") == 0 && argc == 3) {
        result = StopTraceSession(platform::Utf8ToWide(argv[2]));
    } else {
        return 4;
    }
    std::printf("result=%u\n", static_cast<unsigned>(result));
    return 0;
}
