/*
 * Pulls records out of a TraceFileReader and writes each as one line to out, while anything wrong
 * with the file goes to problems. The constructor opens the file, and PrintAvailable may then be
 * called again and again on a growing file because the reader remembers where it stopped. The
 * result is sticky: once whole_ has turned false, later calls return false too.
 */
#include "TraceFilePrinter.h"

#include "platform/trace/TraceRecordText.h"

namespace platform::trace::detail {

TraceFilePrinter::TraceFilePrinter(const std::filesystem::path& file, std::ostream& out, std::ostream& problems)
    : file_(file), out_(out), problems_(problems), reader_(file) {
    // Without this the reader would pass over undecodable records silently, and the Malformed case
    // below would never be reached.
    reader_.ReportMalformed(true);
    switch (reader_.OpenStatus()) {
        case TraceFileReader::Status::Ok:
            opened_ = true;
            break;
        case TraceFileReader::Status::NotATraceFile:
            problems_ << file_.string() << ": not a trace log file\n";
            break;
        default:
            problems_ << file_.string() << ": cannot be read\n";
            break;
    }
    whole_ = opened_;
}

bool TraceFilePrinter::PrintAvailable(bool final) {
    if (!opened_) return false;
    TraceEventRecord record;
    for (;;) {
        switch (reader_.Next(record)) {
            case TraceFileReader::Status::Ok:
                out_ << FormatTraceRecord(record) << '\n';
                continue;
            // The frame around the record was intact, so the reader already stands behind it and
            // the loop can simply go on.
            case TraceFileReader::Status::Malformed:
                problems_ << file_.string() << ": the record at byte " << reader_.Offset()
                          << " is damaged and was skipped\n";
                whole_ = false;
                continue;
            case TraceFileReader::Status::Corrupt: {
                // Taken before Resync, which moves the reader on and would lose the start of the
                // damage.
                const std::uint64_t damaged = reader_.Offset();
                whole_ = false;
                if (reader_.Resync()) {
                    problems_ << file_.string() << ": damaged from byte " << damaged << " to byte "
                              << reader_.Position() << "; going on with the next whole record\n";
                    continue;
                }
                problems_ << file_.string() << ": damaged from byte " << damaged
                          << " to the end of the file; no whole record follows\n";
                return whole_;
            }
            case TraceFileReader::Status::CutShort:
                // When more may still be written, the incomplete frame is no fault: the reader has
                // not moved past it, so the next call reads it again from its start.
                if (final) {
                    problems_ << file_.string() << ": cut short at byte " << reader_.Offset()
                              << ": the last record is incomplete\n";
                    whole_ = false;
                }
                return whole_;
            case TraceFileReader::Status::End:
                return whole_;
            default:
                problems_ << file_.string() << ": reading failed at byte " << reader_.Offset() << '\n';
                whole_ = false;
                return whole_;
        }
    }
}

}  // namespace platform::trace::detail
