/*
 * Checks how trace events are encoded and how a trace file is read back. One group of tests feeds
 * hand-built event bytes to DecodeTraceEvent, either intact or with one piece damaged. The other
 * writes small files, a file header followed by frames that each carry a payload, and steps a
 * TraceFileReader through them to pin down its status, its offset and how it carries on. Writers
 * are closed or destroyed before the reader looks, because buffered bytes reach the disk only
 * then.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "platform/testing/TestMachineRoot.h"
#include "platform/trace/TraceRecord.h"

namespace platform::trace {
namespace {

// Lays out one event the way the decoder expects it: the header, then one length entry per field,
// then the field bytes back to back without separators. For {"abc", "de"} the entries hold 3 and 2
// and the data is "abcde", so the lengths alone tell where a field ends.
std::vector<std::uint8_t> Event(const std::vector<std::string>& fields) {
    TraceEventPayloadHeader header{};
    header.magic = kTraceEventMagic;
    header.version = kTraceEventVersion;
    header.headerSize = sizeof(header);
    header.processId = 11;
    header.threadId = 22;
    header.timeStamp = 33;
    header.type = 1;
    header.level = 4;
    header.classVersion = 6;
    header.fieldCount = static_cast<std::uint32_t>(fields.size());
    std::vector<std::uint8_t> bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    for (const std::string& field : fields) {
        TraceFieldEntry entry{static_cast<std::uint32_t>(field.size()), 0};
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&entry);
        bytes.insert(bytes.end(), raw, raw + sizeof(entry));
    }
    for (const std::string& field : fields) bytes.insert(bytes.end(), field.begin(), field.end());
    return bytes;
}

// Overwrites bytes in place and never grows the vector, so offset plus sizeof(T) must lie inside
// it. The caller names T explicitly, since the width decides how many neighbouring bytes are
// replaced. Copying with memcpy avoids any alignment demand on the offset.
template <typename T>
void Put(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

TEST(TraceRecord, DecodesAWellFormedEvent) {
    // The empty field in the middle has a table entry of length 0 and no data bytes, so "three"
    // begins right where "one" ends. A decoder that dropped empty fields would shift the later
    // ones.
    const auto bytes = Event({"one", "", "three"});
    TraceEventRecord record;
    ASSERT_TRUE(DecodeTraceEvent(bytes.data(), bytes.size(), record));
    EXPECT_EQ(record.fields, (std::vector<std::string>{"one", "", "three"}));
    EXPECT_EQ(record.processId, 11u);
    EXPECT_EQ(record.threadId, 22u);
    EXPECT_EQ(record.level, 4);
}

struct MalformedCase {
    const char* label;
    // A plain function pointer, so the lambdas in the case list cannot capture anything.
    void (*damage)(std::vector<std::uint8_t>&);
};

class TraceRecordMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(TraceRecordMalformed, IsRejected) {
    // Undamaged, these bytes have the same shape as the event that decodes above, so a rejection
    // comes from the damage alone. The offsets in the case list count from this event's first
    // byte.
    auto bytes = Event({"abc", "de"});
    GetParam().damage(bytes);
    TraceEventRecord record;
    EXPECT_FALSE(DecodeTraceEvent(bytes.data(), bytes.size(), record)) << GetParam().label;
}

// Offsets 0, 4, 6 and 48 hit header members, while 56 hits the length in the first field entry.
// Raising that length from 3 to 4 makes the two fields claim 4 + 2 = 6 bytes where only 5 follow.
// The opposite case adds one byte, so the lengths must account for the data exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceRecordMalformed,
    ::testing::Values(
        MalformedCase{"shorter than the header", [](auto& b) { b.resize(sizeof(TraceEventPayloadHeader) - 1); }},
        MalformedCase{"wrong magic", [](auto& b) { Put<std::uint32_t>(b, 0, 0x12345678); }},
        MalformedCase{"unknown version", [](auto& b) { Put<std::uint16_t>(b, 4, 2); }},
        MalformedCase{"header size beyond the data", [](auto& b) { Put<std::uint16_t>(b, 6, 0xFFFF); }},
        MalformedCase{"seventeen fields", [](auto& b) { Put<std::uint32_t>(b, 48, 17); }},
        MalformedCase{"field longer than the data", [](auto& b) { Put<std::uint32_t>(b, 56, 4); }},
        MalformedCase{"bytes after the last field", [](auto& b) { b.push_back('x'); }},
        MalformedCase{"field table cut off", [](auto& b) { b.resize(sizeof(TraceEventPayloadHeader) + 4); }}),
    [](const auto& info) {
        std::string name = info.param.label;
        // GoogleTest accepts only ASCII letters, digits and underscores in a parameter name, so
        // "wrong magic" becomes "wrong_magic". Names must also be unique in the suite, so labels
        // may not differ in punctuation alone.
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// The pid goes into the frame, apart from the process id inside the payload. The tests read it
// back as senderProcessId, which is how 7 and 9 can differ from the 11 that Event stores.
void WriteFrame(std::ofstream& out, const std::vector<std::uint8_t>& payload, std::uint32_t pid) {
    TraceFrameHeader frame{kTraceFrameMagic, static_cast<std::uint32_t>(payload.size()), pid, 1000, 1000, 0, 5};
    out.write(reinterpret_cast<const char*>(&frame), sizeof(frame));
    out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
}

// Returns the stream still open and positioned behind the file header, so the caller can append
// frames directly. An existing file is truncated.
std::ofstream NewTraceFile(const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::binary);
    TraceFileHeader header{};
    std::memcpy(header.magic, kTraceFileMagic, sizeof(header.magic));
    header.version = kTraceFileVersion;
    header.headerSize = sizeof(header);
    out.write(reinterpret_cast<const char*>(&header), sizeof(header));
    return out;
}

TEST(TraceRecord, ReaderSkipsForeignPayloadsAndStopsAtATornFrame) {
    ::platform::testing::TestMachineRoot root;
    const std::filesystem::path file = root.Path() / "torn.etl";
    {
        std::ofstream out = NewTraceFile(file);
        WriteFrame(out, Event({"first"}), 7);
        WriteFrame(out, {'j', 'u', 'n', 'k'}, 8);
        WriteFrame(out, Event({"second"}), 9);
        const auto last = Event({"cut short"});
        // This frame announces the full payload size, but only 10 payload bytes follow, as if the
        // writer had stopped in the middle.
        TraceFrameHeader frame{kTraceFrameMagic, static_cast<std::uint32_t>(last.size()), 10, 0, 0, 0, 0};
        out.write(reinterpret_cast<const char*>(&frame), sizeof(frame));
        out.write(reinterpret_cast<const char*>(last.data()), 10);
    }
    TraceFileReader reader(file);
    ASSERT_EQ(reader.OpenStatus(), TraceFileReader::Status::Ok);
    TraceEventRecord record;
    ASSERT_EQ(reader.Next(record), TraceFileReader::Status::Ok);
    EXPECT_EQ(record.fields[0], "first");
    EXPECT_EQ(record.senderProcessId, 7u);
    // The junk frame between the two events is passed over without a status of its own and shows
    // up only in SkippedFrames.
    ASSERT_EQ(reader.Next(record), TraceFileReader::Status::Ok);
    EXPECT_EQ(record.fields[0], "second");
    EXPECT_EQ(record.senderProcessId, 9u);
    EXPECT_EQ(reader.Next(record), TraceFileReader::Status::CutShort);
    // The offset is that of the torn frame's first byte. Before it lie the file header, three
    // complete frame headers and their payloads, the 4 junk bytes included, because skipped frames
    // still take up room.
    EXPECT_EQ(reader.Offset(), sizeof(TraceFileHeader) + 3 * sizeof(TraceFrameHeader) + Event({"first"}).size() +
                                   4 + Event({"second"}).size());
    EXPECT_EQ(reader.SkippedFrames(), 1u);
}

TEST(TraceRecord, ReaderReportsMalformedPayloadsWhereTheyAreWhenAsked) {
    ::platform::testing::TestMachineRoot root;
    const std::filesystem::path file = root.Path() / "malformed.etl";
    {
        std::ofstream out = NewTraceFile(file);
        WriteFrame(out, {'j', 'u', 'n', 'k'}, 8);
        WriteFrame(out, Event({"after"}), 9);
    }
    TraceFileReader reader(file);
    reader.ReportMalformed(true);
    TraceEventRecord record;
    // The same kind of junk frame that is skipped by default is now returned as Malformed, with
    // Offset at its start. The frame itself is whole, so the following call goes on to the next
    // one without Resync.
    ASSERT_EQ(reader.Next(record), TraceFileReader::Status::Malformed);
    EXPECT_EQ(reader.Offset(), sizeof(TraceFileHeader));
    ASSERT_EQ(reader.Next(record), TraceFileReader::Status::Ok);
    EXPECT_EQ(record.fields[0], "after");
    EXPECT_EQ(reader.Next(record), TraceFileReader::Status::End);
}

TEST(TraceRecord, ReaderFindsTheNextWholeRecordAfterDamage) {
    ::platform::testing::TestMachineRoot root;
    const std::filesystem::path file = root.Path() / "damaged.etl";
    const std::string garbage = "twenty-three bytes junk";
    {
        std::ofstream out = NewTraceFile(file);
        WriteFrame(out, Event({"before"}), 7);
        // These 23 bytes have no frame header, so unlike a junk payload there is no size by which
        // to step over them.
        out << garbage;
        WriteFrame(out, Event({"after"}), 9);
    }
    TraceFileReader reader(file);
    TraceEventRecord record;
    ASSERT_EQ(reader.Next(record), TraceFileReader::Status::Ok);
    ASSERT_EQ(reader.Next(record), TraceFileReader::Status::Corrupt);
    const std::uint64_t damaged = sizeof(TraceFileHeader) + sizeof(TraceFrameHeader) + Event({"before"}).size();
    EXPECT_EQ(reader.Offset(), damaged);
    // Resync moves the reading position to the next frame but returns no record; the Next call
    // after it does that. At the end of the file there is nothing left to find and it returns
    // false.
    ASSERT_TRUE(reader.Resync());
    EXPECT_EQ(reader.Position(), damaged + garbage.size());
    ASSERT_EQ(reader.Next(record), TraceFileReader::Status::Ok);
    EXPECT_EQ(record.fields[0], "after");
    EXPECT_EQ(reader.Next(record), TraceFileReader::Status::End);
    EXPECT_FALSE(reader.Resync());
}

TEST(TraceRecord, ReaderTakesWhatIsAppendedAfterTheEnd) {
    ::platform::testing::TestMachineRoot root;
    const std::filesystem::path file = root.Path() / "growing.etl";
    { NewTraceFile(file); }
    TraceFileReader reader(file);
    TraceEventRecord record;
    EXPECT_EQ(reader.Next(record), TraceFileReader::Status::End);
    const auto event = Event({"late"});
    TraceFrameHeader frame{kTraceFrameMagic, static_cast<std::uint32_t>(event.size()), 1, 0, 0, 0, 0};
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(&frame), sizeof(frame));
        out.write(reinterpret_cast<const char*>(event.data()), 5);
    }
    // Neither End nor CutShort is final. The reader must stay at the start of the incomplete
    // frame, since the same reader returns the whole record once the remaining bytes arrive.
    EXPECT_EQ(reader.Next(record), TraceFileReader::Status::CutShort);  // half written so far
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(event.data()) + 5, static_cast<std::streamsize>(event.size() - 5));
    }
    ASSERT_EQ(reader.Next(record), TraceFileReader::Status::Ok);
    EXPECT_EQ(record.fields[0], "late");
}

TEST(TraceRecord, ReaderRefusesOtherFiles) {
    ::platform::testing::TestMachineRoot root;
    std::ofstream(root.Path() / "text.etl") << "this is a text file and no trace";
    std::vector<TraceEventRecord> records;
    EXPECT_EQ(ReadTraceFile(root.Path() / "text.etl", records), TraceFileReader::Status::NotATraceFile);
    EXPECT_EQ(ReadTraceFile(root.Path() / "missing.etl", records), TraceFileReader::Status::IoError);
    { NewTraceFile(root.Path() / "empty.etl"); }
    // End is the result of a file read through to its end, even with no records in it, so callers
    // must not expect Ok here.
    EXPECT_EQ(ReadTraceFile(root.Path() / "empty.etl", records), TraceFileReader::Status::End);
    EXPECT_TRUE(records.empty());
}

}  // namespace
}  // namespace platform::trace
