/*
 * Turns a trace record into a single line of text. FormatTraceRecord starts with time, process,
 * thread and sender, then tries DecodeTraceLogMessage. A record that fits that layout is shown as
 * module, source position and message; any other gets its GUID, type and raw fields. Text taken
 * from fields goes through AppendEscaped, so a newline inside a record cannot split the line.
 */
#include "platform/trace/TraceRecordText.h"

#include "platform/core/FileTime.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace platform::trace {
namespace {


std::string LocalTime(std::int64_t fileTime) {
    const std::int64_t unixTicks = fileTime - kUnixEpochAsFileTime;
    std::int64_t seconds = unixTicks / kFileTimeTicksPerSecond;
    std::int64_t ticks = unixTicks % kFileTimeTicksPerSecond;
    // Division rounds toward zero, so a time before 1970 leaves a negative remainder. One tick
    // before the epoch gives 0 seconds and -1 ticks, which becomes second -1 with 9,999,999 ticks
    // and prints as .999.
    if (ticks < 0) {
        ticks += kFileTimeTicksPerSecond;
        --seconds;
    }
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local{};
    char text[64];
    // A time that cannot be turned into a calendar date is shown as its raw number, so the record
    // still gets its line.
    if (::localtime_r(&when, &local) == nullptr ||
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return "(time " + std::to_string(fileTime) + ")";
    }
    char millis[8];
    // A tick is 100 ns, so 10,000 make a millisecond: 1,234,567 ticks print as .123.
    std::snprintf(millis, sizeof(millis), ".%03d", static_cast<int>(ticks / 10000));
    return std::string(text) + millis;
}

// Control characters and backslashes escaped; UTF-8 passes unchanged.
void AppendEscaped(std::string& line, const std::string& text) {
    for (const char c : text) {
        // char may be signed; without the cast, UTF-8 bytes from 0x80 up could be negative and be
        // taken for control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            line += "\\\\";
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\t') {
            line += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            // Room for the backslash, the x, two digits and the terminating null.
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            line += escaped;
        } else {
            line += c;
        }
    }
}

}  // namespace

bool DecodeTraceLogMessage(const TraceEventRecord& record, TraceLogMessage& message) {
    // A log message has ten fields: field 0 holds eight 16-bit lengths, field 4 the line number,
    // and the other eight are text.
    if (record.fields.size() != 10 || record.fields[0].size() != 16 || record.fields[4].size() != 4) return false;
    std::uint16_t lengths[8];
    std::memcpy(lengths, record.fields[0].data(), sizeof(lengths));
    // Maps each length to its text field, stepping over 0 and 4, so lengths[3] belongs to field 5.
    static constexpr int kTextFields[8] = {1, 2, 3, 5, 6, 7, 8, 9};
    for (int i = 0; i < 8; ++i) {
        // The announced lengths must match the real ones, which tells a log message from another
        // event that happens to have ten fields. Nothing is stored in message until all eight
        // agree.
        if (record.fields[kTextFields[i]].size() != lengths[i]) return false;
    }
    message.moduleName = record.fields[1];
    message.sourceFile = record.fields[2];
    message.function = record.fields[3];
    std::memcpy(&message.line, record.fields[4].data(), sizeof(message.line));
    message.processFileName = record.fields[5];
    message.productVersion = record.fields[6];
    message.componentName = record.fields[7];
    message.threadName = record.fields[8];
    message.message = record.fields[9];
    return true;
}

std::string TraceLevelName(std::uint8_t level) {
    switch (level) {
        case 1: return "CRITICAL";
        case 2: return "ERROR";
        case 3: return "WARNING";
        case 4: return "INFO";
        case 5: return "VERBOSE";
        default: return "LEVEL" + std::to_string(level);
    }
}

// Numbered differently from TraceLevelName: 4 is ERROR here but INFO there. FormatTraceRecord uses
// this one for decoded log messages only.
std::string LogCallLevelName(std::uint8_t level) {
    switch (level) {
        case 1: return "VERBOSE";
        case 2: return "WARNING";
        case 3: return "INFO";
        case 4: return "ERROR";
        case 5: return "CRITICAL";
        case 6: return "ALWAYS";
        default: return "LEVEL" + std::to_string(level);
    }
}

// Foreign means sent by any user other than uid 0.
bool IsForeignTraceRecord(const TraceEventRecord& record) noexcept { return record.senderUserId != 0; }

std::string FormatTraceRecord(const TraceEventRecord& record) {
    std::string line = LocalTime(record.timeStamp);
    line += ' ' + std::to_string(record.processId) + '/' + std::to_string(record.threadId);
    // Tested first because kNoSenderUserId is a marker, which would otherwise be printed as if it
    // were a real uid.
    if (record.senderUserId == kNoSenderUserId) {
        line += " [FOREIGN no sender credentials]";
    } else {
        line += IsForeignTraceRecord(record) ? " [FOREIGN uid " : " [uid ";
        line += std::to_string(record.senderUserId) + " pid " + std::to_string(record.senderProcessId) + ']';
    }
    TraceLogMessage message;
    if (DecodeTraceLogMessage(record, message)) {
        line += ' ' + LogCallLevelName(record.level) + ' ';
        AppendEscaped(line, message.moduleName.empty() ? std::string("-") : message.moduleName);
        line += ' ';
        AppendEscaped(line, message.sourceFile.empty() ? std::string("-") : message.sourceFile);
        line += ':' + std::to_string(message.line) + ' ';
        AppendEscaped(line, message.message);
        return line;
    }
    line += ' ' + TraceLevelName(record.level);
    line += " {" + GuidToString(record.guid) + "} type " + std::to_string(record.type);
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        // Two fields a and b come out as " a | b".
        line += i == 0 ? " " : " | ";
        AppendEscaped(line, record.fields[i]);
    }
    return line;
}

}  // namespace platform::trace
