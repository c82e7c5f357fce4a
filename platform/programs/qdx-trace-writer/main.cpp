// qdx-trace-writer: writes one trace session's log file. Started by the session's starter, never by hand.
#include "platform/ExitCode.h"
#include "platform/TraceWriter.h"

int main(int argc, char** argv) {
    return platform::FinishProcess(platform::trace::RunTraceWriter(argc, argv));
}
