#include "platform/TraceRecord.h"

#include <cstring>

namespace platform::trace {
namespace {

// A frame cannot be larger than the biggest datagram a writer accepts.
constexpr std::uint32_t kMaxFramePayload = 64 * 1024;

}  // namespace

bool DecodeTraceEvent(const std::uint8_t* payload, std::size_t size, TraceEventRecord& record) {
    TraceEventPayloadHeader header;
    if (payload == nullptr || size < sizeof(header)) return false;
    std::memcpy(&header, payload, sizeof(header));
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
    if (total != size) return false;

    record.processId = header.processId;
    record.threadId = header.threadId;
    record.timeStamp = header.timeStamp;
    record.guid = header.guid;
    record.type = header.type;
    record.level = header.level;
    record.classVersion = header.classVersion;
    record.flags = header.flags;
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

TraceFileReader::TraceFileReader(const std::filesystem::path& file) : stream_(file, std::ios::binary) {
    if (!stream_) {
        openStatus_ = Status::IoError;
        return;
    }
    if (!stream_.read(reinterpret_cast<char*>(&header_), sizeof(header_))) {
        openStatus_ = Status::NotATraceFile;
        return;
    }
    if (std::memcmp(header_.magic, kTraceFileMagic, sizeof(kTraceFileMagic)) != 0 ||
        header_.version != kTraceFileVersion || header_.headerSize < sizeof(header_)) {
        openStatus_ = Status::NotATraceFile;
        return;
    }
    if (header_.headerSize > sizeof(header_)) {
        stream_.seekg(header_.headerSize, std::ios::beg);
        if (!stream_) {
            openStatus_ = Status::NotATraceFile;
            return;
        }
    }
    openStatus_ = Status::Ok;
}

TraceFileReader::Status TraceFileReader::Next(TraceEventRecord& record) {
    if (openStatus_ != Status::Ok) return openStatus_;
    for (;;) {
        TraceFrameHeader frame;
        stream_.read(reinterpret_cast<char*>(&frame), sizeof(frame));
        if (stream_.gcount() == 0 && stream_.eof()) return Status::End;
        if (stream_.gcount() != static_cast<std::streamsize>(sizeof(frame))) return Status::Corrupt;
        if (frame.magic != kTraceFrameMagic || frame.payloadSize > kMaxFramePayload) return Status::Corrupt;
        payload_.resize(frame.payloadSize);
        if (frame.payloadSize != 0 &&
            !stream_.read(reinterpret_cast<char*>(payload_.data()), static_cast<std::streamsize>(frame.payloadSize))) {
            return Status::Corrupt;
        }
        if (!DecodeTraceEvent(payload_.data(), payload_.size(), record)) {
            ++skipped_;
            continue;
        }
        record.senderProcessId = frame.senderProcessId;
        record.senderUserId = frame.senderUserId;
        record.senderGroupId = frame.senderGroupId;
        record.receiveTime = frame.receiveTime;
        return Status::Ok;
    }
}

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
