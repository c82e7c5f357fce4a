// qdx-trace-writer: writes one trace session's log file. Started by the session's starter, never by hand.
#include "platform/memory/HeapArenas.h"
#include "platform/process/ExitCode.h"
#include "platform/trace/TraceWriter.h"

int main(int argc, char** argv) {
    platform::UseOneHeapArena();
    return platform::FinishProcess(platform::trace::RunTraceWriter(argc, argv));
}
