#pragma once

#include <filesystem>
#include <ostream>

#include "platform/trace/TraceRecord.h"

namespace platform::trace::detail {

// Prints the records of one log file as they are there, and says what is wrong where something is.
class TraceFilePrinter {
public:
    TraceFilePrinter(const std::filesystem::path& file, std::ostream& out, std::ostream& problems);

    // False (and said on problems) when the file cannot be read or is not a trace file.
    bool Opened() const noexcept { return opened_; }

    // Prints what the file holds from where the last call stopped. `final`: the file will not grow any more, so
    // a frame cut short at its end is reported (else it is left for the next call). True while nothing was wrong.
    bool PrintAvailable(bool final);

private:
    std::filesystem::path file_;
    std::ostream& out_;
    std::ostream& problems_;
    TraceFileReader reader_;
    bool opened_ = false;
    bool whole_ = true;
};

}  // namespace platform::trace::detail
