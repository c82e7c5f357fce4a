/*
 * Reads a trace file made of a file header and a run of frames, each holding one event payload
 * that DecodeTraceEvent turns into a record. The constructor checks the file header, and unless
 * that gave Ok, Next just repeats the open status and Resync returns false. Next moves offset_
 * past a frame once its body has been read whole; on a corrupt or cut-short frame it stays put, so
 * the caller can try again later or call Resync to search for the next usable frame.
 */
#include "platform/trace/TraceRecord.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::trace {
namespace {

// A frame cannot be larger than the biggest datagram a writer accepts.
constexpr std::uint32_t kMaxFramePayload = 64 * 1024;

}  // namespace

// The payload is a header, a table of field entries and then the field bytes, with nothing left
// over. The record is written only after every check has passed, so a false result leaves it as it
// was.
bool DecodeTraceEvent(const std::uint8_t* payload, std::size_t size, TraceEventRecord& record) {
    TraceEventPayloadHeader header;
    if (payload == nullptr || size < sizeof(header)) return false;
    // Copied out instead of cast, as the payload bytes need not be aligned for the struct.
    std::memcpy(&header, payload, sizeof(header));
    // A header longer than this struct is accepted, and the table is then found through
    // headerSize. The limit on fieldCount keeps the copy below inside entries.
    if (header.magic != kTraceEventMagic || header.version != kTraceEventVersion ||
        header.headerSize < sizeof(header) || header.headerSize > size || header.fieldCount > MAX_MOF_FIELDS) {
        return false;
    }
    const std::size_t tableEnd = header.headerSize + std::size_t{header.fieldCount} * sizeof(TraceFieldEntry);
    if (tableEnd > size) return false;

    TraceFieldEntry entries[MAX_MOF_FIELDS];
    std::memcpy(entries, payload + header.headerSize, std::size_t{header.fieldCount} * sizeof(TraceFieldEntry));
    std::size_t total = tableEnd;
    for (std::uint32_t i = 0; i < header.fieldCount; ++i) total += entries[i].length;
    // The exact match keeps the copying loop below within the payload: with a table ending at 80
    // and field lengths 4 and 6, size must be 90.
    if (total != size) return false;

    record.processId = header.processId;
    record.threadId = header.threadId;
    record.timeStamp = header.timeStamp;
    record.guid = header.guid;
    record.type = header.type;
    record.level = header.level;
    record.classVersion = header.classVersion;
    record.flags = header.flags;
    // Callers reuse one record for many events, so the fields of the previous one must go first.
    record.fields.clear();
    record.dataTypes.clear();
    std::size_t offset = tableEnd;
    for (std::uint32_t i = 0; i < header.fieldCount; ++i) {
        record.fields.emplace_back(reinterpret_cast<const char*>(payload + offset), entries[i].length);
        record.dataTypes.push_back(entries[i].dataType);
        offset += entries[i].length;
    }
    return true;
}

TraceFileReader::TraceFileReader(const std::filesystem::path& file)
    : file_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!file_) {
        openStatus_ = Status::IoError;
        return;
    }
    const Read read = ReadAt(0, &header_, sizeof(header_));
    if (read == Read::Failed) {
        openStatus_ = Status::IoError;
        return;
    }
    // A file too short for the header is reported as no trace file, not as a read error.
    if (read == Read::CutShort || std::memcmp(header_.magic, kTraceFileMagic, sizeof(kTraceFileMagic)) != 0 ||
        header_.version != kTraceFileVersion || header_.headerSize < sizeof(header_)) {
        openStatus_ = Status::NotATraceFile;
        return;
    }
    // Frames begin where the header says it ends, which may be later than the end of the struct
    // known here.
    offset_ = header_.headerSize;
    itemOffset_ = offset_;
    openStatus_ = Status::Ok;
}

TraceFileReader::Read TraceFileReader::ReadAt(std::uint64_t offset, void* buffer, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // pread may deliver fewer bytes than asked, so the loop goes on until size is reached. A
        // result of 0 means the file ends here, which callers must be able to tell from a failed
        // read.
        const ssize_t got = ::pread(file_.Get(), bytes + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Read::Failed;
        if (got == 0) return Read::CutShort;
        done += static_cast<std::size_t>(got);
    }
    return Read::Whole;
}

TraceFileReader::Status TraceFileReader::Next(TraceEventRecord& record) {
    if (openStatus_ != Status::Ok) return openStatus_;
    for (;;) {
        // Keeps the start of the frame being looked at even after offset_ has moved on; Resync
        // searches from here.
        itemOffset_ = offset_;
        TraceFrameHeader frame;
        const Read header = ReadAt(offset_, &frame, sizeof(frame));
        if (header == Read::Failed) return Status::IoError;
        if (header == Read::CutShort) {
            // Nothing at all after the last frame is a clean end; part of a header is a frame cut short.
            std::uint8_t probe;
            return ReadAt(offset_, &probe, 1) == Read::CutShort ? Status::End : Status::CutShort;
        }
        // The size is checked before the resize, so a damaged length cannot ask for a huge buffer.
        // offset_ stays where it is, so Next keeps returning Corrupt on these bytes until Resync
        // moves on.
        if (frame.magic != kTraceFrameMagic || frame.payloadSize > kMaxFramePayload) return Status::Corrupt;
        payload_.resize(frame.payloadSize);
        const Read body = frame.payloadSize == 0 ? Read::Whole : ReadAt(offset_ + sizeof(frame), payload_.data(),
                                                                        frame.payloadSize);
        if (body == Read::Failed) return Status::IoError;
        if (body == Read::CutShort) return Status::CutShort;
        // Moved on before decoding: the frame's length was usable even if its event is not, so a
        // malformed event costs exactly one frame.
        offset_ += sizeof(frame) + frame.payloadSize;
        if (!DecodeTraceEvent(payload_.data(), payload_.size(), record)) {
            ++skipped_;
            if (reportMalformed_) return Status::Malformed;
            continue;
        }
        // The sender's identity comes from the frame header and is kept apart from the processId
        // the event itself carries.
        record.senderProcessId = frame.senderProcessId;
        record.senderUserId = frame.senderUserId;
        record.senderGroupId = frame.senderGroupId;
        record.receiveTime = frame.receiveTime;
        return Status::Ok;
    }
}

bool TraceFileReader::Resync() {
    if (openStatus_ != Status::Ok) return false;
    // Byte by byte through a window: a frame starts where its magic is and the event it holds is well-formed.
    constexpr std::size_t kWindow = 64 * 1024;
    // The extra four bytes let a magic that starts at the last byte of the 64 KiB still be seen
    // whole.
    std::vector<std::uint8_t> window(kWindow + sizeof(std::uint32_t));
    // One byte past the start of the bad frame, so the search cannot land on that same frame
    // again.
    std::uint64_t at = itemOffset_ + 1;
    for (;;) {
        const ssize_t got = ::pread(file_.Get(), window.data(), window.size(), static_cast<off_t>(at));
        // Too few bytes are left for a magic, or the read failed. Going to the end of the file
        // makes the next call to Next report End, or continue with whatever has been appended
        // since.
        if (got < static_cast<ssize_t>(sizeof(std::uint32_t))) {
            struct stat status {};
            offset_ = ::fstat(file_.Get(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : at;
            itemOffset_ = offset_;
            return false;
        }
        // The number of positions with four whole bytes behind them: 10 bytes read give 7, at 0 to
        // 6. The next window then starts at 7, so no position is skipped or tested twice.
        const std::size_t usable = static_cast<std::size_t>(got) - sizeof(std::uint32_t) + 1;
        for (std::size_t i = 0; i < usable; ++i) {
            std::uint32_t magic;
            std::memcpy(&magic, window.data() + i, sizeof(magic));
            if (magic != kTraceFrameMagic) continue;
            TraceFrameHeader frame;
            // The magic can also turn up by chance inside other data, so a candidate must have a
            // plausible size, a whole body and a decodable event.
            if (ReadAt(at + i, &frame, sizeof(frame)) != Read::Whole || frame.payloadSize > kMaxFramePayload) continue;
            payload_.resize(frame.payloadSize);
            if (ReadAt(at + i + sizeof(frame), payload_.data(), frame.payloadSize) != Read::Whole) continue;
            TraceEventRecord probe;
            if (!DecodeTraceEvent(payload_.data(), payload_.size(), probe)) continue;
            // Only the position is set; Next reads this frame again and delivers its record.
            offset_ = at + i;
            return true;
        }
        at += usable;
    }
}

// Appends to records without clearing it and returns the status that ended the reading, which is
// never Ok. Records read before a fault stay in the vector.
TraceFileReader::Status ReadTraceFile(const std::filesystem::path& file, std::vector<TraceEventRecord>& records) {
    TraceFileReader reader(file);
    TraceEventRecord record;
    for (;;) {
        const TraceFileReader::Status status = reader.Next(record);
        if (status != TraceFileReader::Status::Ok) return status;
        records.push_back(record);
    }
}

}  // namespace platform::trace
