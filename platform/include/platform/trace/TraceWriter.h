#pragma once

// The session writer program (qdx-trace-writer): a session's starter runs it from the file it checked, with the
// session's descriptors and a command line that names them (see src/trace/WriterArguments.h). It detaches from
// its starter, says it runs, and writes the session until it is stopped (see TraceSession.h).
namespace platform::trace {

// The program's whole work: 0 once the detached writer was started (the writer itself ends with 0 after a stop),
// 2 for a command line it does not take, 1 when it cannot detach.
int RunTraceWriter(int argc, char** argv);

}  // namespace platform::trace
