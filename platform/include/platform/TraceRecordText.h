#pragma once

#include <cstdint>
#include <string>

#include "platform/TraceRecord.h"

// Trace records as text a person reads.
namespace platform::trace {

// The fields of a record the system's log call writes: ten fields, the first holding the lengths of the eight
// texts (uint16 each), the fifth the 4-byte source line.
struct TraceLogMessage {
    std::string moduleName;
    std::string sourceFile;
    std::string function;
    std::int32_t line = 0;
    std::string processFileName;
    std::string productVersion;
    std::string componentName;
    std::string threadName;
    std::string message;  // UTF-8
};

// False when the record does not have the log call's layout.
bool DecodeTraceLogMessage(const TraceEventRecord& record, TraceLogMessage& message);

// "CRITICAL", "ERROR", "WARNING", "INFO", "VERBOSE", or the number.
std::string TraceLevelName(std::uint8_t level);

// One line, without its line break: local time of sending (milliseconds), process/thread, level, provider (the
// sending module), source file:line and the message. A record of another layout shows its event class and its
// fields. Control characters are escaped, so a record never spans lines.
std::string FormatTraceRecord(const TraceEventRecord& record);

}  // namespace platform::trace
