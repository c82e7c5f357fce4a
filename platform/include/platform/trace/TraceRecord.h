#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/UniqueFd.h"
#include "platform/trace/TraceTypes.h"

// The bytes of a trace session's log file and of the event datagrams. All integers little-endian (the only byte
// order this system runs on); structures are packed by construction (no padding in any of them).
//
// File:   TraceFileHeader, then frames until the end of the file.
// Frame:  TraceFrameHeader (written by the session's writer, from what the kernel says about the sender),
//         then payloadSize bytes: the datagram exactly as the provider sent it.
// Event datagram (payload): TraceEventPayloadHeader, then fieldCount TraceFieldEntry, then the fields' bytes
//         in order, nothing between them and nothing after the last.
// A frame whose payload is not a well-formed event is skipped by the reader; a frame header that is not one,
// or a frame cut short, ends the reading with an error (the records before it stay valid).
namespace platform::trace {

inline constexpr char kTraceFileMagic[8] = {'Q', 'D', 'X', 'T', 'R', 'A', 'C', 'E'};
inline constexpr std::uint32_t kTraceFileVersion = 1;
inline constexpr std::uint32_t kTraceFrameMagic = 0x52465451;    // "QTFR"
inline constexpr std::uint32_t kTraceEventMagic = 0x56455451;    // "QTEV"
inline constexpr std::uint16_t kTraceEventVersion = 1;

struct TraceFileHeader {
    char magic[8];
    std::uint32_t version;
    std::uint32_t headerSize;   // sizeof(TraceFileHeader); a reader skips anything beyond what it knows
    GUID sessionGuid;
};
static_assert(sizeof(TraceFileHeader) == 32);

// The sender uid of a frame whose datagram came without the kernel's sender credentials.
inline constexpr std::uint32_t kNoSenderUserId = 0xFFFFFFFFu;

struct TraceFrameHeader {
    std::uint32_t magic;        // kTraceFrameMagic
    std::uint32_t payloadSize;
    std::uint32_t senderProcessId;
    std::uint32_t senderUserId;
    std::uint32_t senderGroupId;
    std::uint32_t reserved;
    std::int64_t receiveTime;   // system time when the writer received it, 100 ns since 1601
};
static_assert(sizeof(TraceFrameHeader) == 32);

struct TraceEventPayloadHeader {
    std::uint32_t magic;        // kTraceEventMagic
    std::uint16_t version;      // kTraceEventVersion
    std::uint16_t headerSize;   // sizeof(TraceEventPayloadHeader)
    std::uint32_t processId;
    std::uint32_t threadId;
    std::int64_t timeStamp;     // system time when sent, 100 ns since 1601
    GUID guid;                  // the event class
    std::uint8_t type;
    std::uint8_t level;
    std::uint16_t classVersion;
    std::uint32_t flags;        // the header's Flags as the provider set them
    std::uint32_t fieldCount;   // at most MAX_MOF_FIELDS
    std::uint32_t reserved;
};
static_assert(sizeof(TraceEventPayloadHeader) == 56);

struct TraceFieldEntry {
    std::uint32_t length;
    std::uint32_t dataType;
};
static_assert(sizeof(TraceFieldEntry) == 8);

// One decoded event with what its writer knew about the sender.
struct TraceEventRecord {
    std::uint32_t senderProcessId = 0;
    std::uint32_t senderUserId = 0;
    std::uint32_t senderGroupId = 0;
    std::int64_t receiveTime = 0;
    std::uint32_t processId = 0;
    std::uint32_t threadId = 0;
    std::int64_t timeStamp = 0;
    GUID guid;
    std::uint8_t type = 0;
    std::uint8_t level = 0;
    std::uint16_t classVersion = 0;
    std::uint32_t flags = 0;
    std::vector<std::string> fields;      // each field's bytes
    std::vector<std::uint32_t> dataTypes;
};

// Decodes one event datagram; false when the bytes are not a well-formed event.
bool DecodeTraceEvent(const std::uint8_t* payload, std::size_t size, TraceEventRecord& record);

// Reads a log file frame by frame, also while its writer still appends to it.
class TraceFileReader {
public:
    enum class Status {
        Ok,             // a record
        End,            // a clean end of the file (a writer may still append more)
        NotATraceFile,
        Corrupt,        // what lies at Offset() is no frame; Resync() looks for the next one
        IoError,
        CutShort,       // the file ends inside the frame at Offset() (cut short, or still being written)
        Malformed,      // with ReportMalformed: the frame at Offset() holds no well-formed event; reading goes on
    };

    explicit TraceFileReader(const std::filesystem::path& file);

    // The header was read and is a trace file header.
    Status OpenStatus() const noexcept { return openStatus_; }
    const TraceFileHeader& Header() const noexcept { return header_; }

    // The next well-formed event (malformed payloads are skipped and counted, unless reported). End at a clean end
    // of file. After End or CutShort a later call reads what was appended meanwhile.
    Status Next(TraceEventRecord& record);
    std::uint64_t SkippedFrames() const noexcept { return skipped_; }
    // Malformed payloads come back as Status::Malformed instead of being skipped silently.
    void ReportMalformed(bool report) noexcept { reportMalformed_ = report; }

    // The byte offset of the frame Next last returned or stopped at.
    std::uint64_t Offset() const noexcept { return itemOffset_; }
    // After Corrupt: moves to the next place after Offset() where a frame with a well-formed event starts.
    // False when there is none before the end of the file (reading then goes on at the end).
    bool Resync();
    // The byte offset where the next Next starts.
    std::uint64_t Position() const noexcept { return offset_; }

private:
    enum class Read { Whole, CutShort, Failed };
    Read ReadAt(std::uint64_t offset, void* buffer, std::size_t size);

    UniqueFd file_;
    TraceFileHeader header_{};
    Status openStatus_ = Status::IoError;
    std::uint64_t skipped_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t itemOffset_ = 0;
    bool reportMalformed_ = false;
    std::vector<std::uint8_t> payload_;
};

// Appends every event of a file. End means the whole file was read; any other status is returned with the
// events read before the problem.
TraceFileReader::Status ReadTraceFile(const std::filesystem::path& file, std::vector<TraceEventRecord>& records);

}  // namespace platform::trace
