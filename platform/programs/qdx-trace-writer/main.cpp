// qdx-trace-writer: writes one trace session's log file. Started by the session's starter, never by hand.
#include "platform/process/ExitCode.h"
#include "platform/trace/TraceWriter.h"

int main(int argc, char** argv) {
    return platform::FinishProcess(platform::trace::RunTraceWriter(argc, argv));
}
