#pragma once

#include <cstdint>
#include <string>

#include "platform/trace/TraceRecord.h"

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

// The level of an event by the tracing scale: 1 "CRITICAL", 2 "ERROR", 3 "WARNING", 4 "INFO", 5 "VERBOSE".
std::string TraceLevelName(std::uint8_t level);
// The level of a log call's record by the log call's own scale: 1 "VERBOSE", 2 "WARNING", 3 "INFO", 4 "ERROR",
// 5 "CRITICAL", 6 "ALWAYS".
std::string LogCallLevelName(std::uint8_t level);

// A record another user sent: the kernel named a sender other than uid 0, or none (uid 0xFFFFFFFF). Its fields
// say whatever that user wrote, including another program's name.
bool IsForeignTraceRecord(const TraceEventRecord& record) noexcept;

// One line, without its line break: local time of sending (milliseconds), process/thread as the record claims
// them, the sender as the kernel named it ("[uid 0 pid 123]", or "[FOREIGN uid 1000 pid 456]" and
// "[FOREIGN no sender credentials]" for another user's records), level, provider (the sending module), source
// file:line and the message (a log call's record, its level by the log call's scale). A record of another layout
// shows its event class and its fields. Control characters are escaped, so a record never spans lines.
std::string FormatTraceRecord(const TraceEventRecord& record);

}  // namespace platform::trace
