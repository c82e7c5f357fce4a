/*
 * Prints a finished file in one pass, so an incomplete last record counts as a fault, and flushes
 * the output before returning.
 */
#include "platform/trace/TraceLogPrinting.h"

#include <cerrno>
#include <cstring>

#include "TraceFilePrinter.h"

namespace platform::trace {

bool PrintTraceFile(const std::filesystem::path& file, std::ostream& out, std::ostream& problems) {
    detail::TraceFilePrinter printer(file, out, problems);
    if (!printer.Opened()) return false;
    const bool whole = printer.PrintAvailable(true);
    out.flush();
    return whole;
}

}  // namespace platform::trace
