#pragma once

#include <filesystem>
#include <ostream>
#include <string_view>

#include "platform/core/Win32Error.h"

// Log files as text: one line per record (see FormatTraceRecord), and a clear word where a file is damaged or
// cut short instead of a silent stop.
namespace platform::trace {

// Prints every record of the file to `out`. Says on `problems` where the file is damaged (and goes on with the
// next whole record after the damage), where a record is malformed, and where the file is cut short. True when
// the file was read whole without any of these.
bool PrintTraceFile(const std::filesystem::path& file, std::ostream& out, std::ostream& problems);

// Prints the records of the running session with this name as its writer appends them, from the start of its
// current log file, following it to its next file, until the session ends. ERROR_SUCCESS once the session ended
// and its last records were printed; ERROR_WMI_INSTANCE_NOT_FOUND when no session of that name runs.
DWORD FollowTraceSession(std::wstring_view name, std::ostream& out, std::ostream& problems);

}  // namespace platform::trace
