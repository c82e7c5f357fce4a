/*
 * Drives trace sessions through the Windows-style calls StartTraceW, ControlTraceW, EnableTraceEx2
 * and NtTraceControl, and compares their status codes and the blocks they fill in. Block supplies
 * the raw memory those calls read and write, StartBlock fills one for starting a session, and
 * StopAtEnd stops the session when a test leaves early. One test follows a session through enable,
 * file switch, flush, disable and stop, where each step relies on the one before it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TraceTestSupport.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"
#include "platform/trace/TraceControl.h"

namespace platform::trace {
namespace {

using testing::MakeGuid;
using testing::ReadAllRecords;
using testing::RecordingProvider;

const GUID kProvider = MakeGuid(0xC0117201);
const GUID kSessionGuid = MakeGuid(0x5E551011);

// A properties block with room for names behind it, as a caller of StartTraceW builds it.
class Block {
public:
    // The whole block starts zeroed, so unset offsets read as 0 and text put in later is already
    // terminated. BufferSize holds the full size, names included, which tells the callee how far
    // it may write.
    explicit Block(std::size_t size) : bytes_(size, 0) { Get().Wnode.BufferSize = static_cast<std::uint32_t>(size); }
    EVENT_TRACE_PROPERTIES_V2& Get() { return *reinterpret_cast<EVENT_TRACE_PROPERTIES_V2*>(bytes_.data()); }
    // The offset counts bytes from the start of the block, not characters. No terminator is
    // copied, so the area behind the text must still be zero, and the caller must leave enough
    // room for the text.
    void PutText(std::uint32_t offset, const std::wstring& text) {
        const std::u16string units = WideToUtf16(text);
        std::memcpy(bytes_.data() + offset, units.data(), units.size() * sizeof(char16_t));
    }
    std::wstring TextAt(std::uint32_t offset) const {
        std::u16string units;
        // Both bytes of a unit must lie inside the block, so text without a terminator ends at the
        // block's end. Copying with memcpy avoids reading a char16_t through a pointer to bytes.
        for (std::size_t at = offset; at + 1 < bytes_.size(); at += 2) {
            char16_t unit;
            std::memcpy(&unit, bytes_.data() + at, sizeof(unit));
            if (unit == 0) break;
            units.push_back(unit);
        }
        return Utf16ToWide(units);
    }

private:
    alignas(8) std::vector<unsigned char> bytes_;
};

Block StartBlock(const std::filesystem::path& file, std::uint32_t mode, std::uint32_t maximumFileSizeMb) {
    // 136 bytes of fixed part, then two name areas of 2048 bytes: the session name from 136 to
    // 2183, the file name from 2184 to 4231. Each holds up to 1023 UTF-16 units and a terminator.
    Block block(136 + 4096);
    EVENT_TRACE_PROPERTIES_V2& properties = block.Get();
    properties.Wnode.Guid = kSessionGuid;
    properties.Wnode.Flags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_VERSIONED_PROPERTIES;
    properties.BufferSize = 256;
    properties.MaximumFileSize = maximumFileSizeMb;
    properties.LogFileMode = mode;
    properties.LoggerNameOffset = 136;
    properties.LogFileNameOffset = 136 + 2048;
    // Only the file name is written here; the session name goes to StartTraceW as an argument and
    // its area stays empty.
    block.PutText(properties.LogFileNameOffset, Utf8ToWide(file.native()));
    return block;
}

// Stops the named session when the test ends.
struct StopAtEnd {
    std::wstring name;
    // Declared after the test's root and after a successful start, it runs before the root is
    // destroyed, and also when a failed ASSERT returns from the test. In a test that already
    // stopped the session, this second stop has no effect on the result.
    ~StopAtEnd() { StopTraceSession(name); }
};

TEST(TraceControl, StartThenQueryByHandleAndByNameDescribeTheSession) {
    ::platform::testing::TestMachineRoot root;
    Block start = StartBlock(root.Path() / "control.etl", EVENT_TRACE_FILE_MODE_SEQUENTIAL, 16);
    TRACEHANDLE handle = 0;
    ASSERT_EQ(StartTraceW(&handle, L"Control Session", &start.Get()), ERROR_SUCCESS);
    StopAtEnd stop{L"Control Session"};
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(start.Get().Wnode.HistoricalContext, handle);

    for (const bool byHandle : {true, false}) {
        Block query(4232);
        // The two name areas are swapped compared with StartBlock, so the checks below show that
        // the answer follows the caller's offsets and not a fixed layout.
        query.Get().LogFileNameOffset = 136;
        query.Get().LoggerNameOffset = 2184;
        // The lookup by name uses lower case on purpose: names match regardless of case, while the
        // answer keeps the spelling given at the start.
        ASSERT_EQ(ControlTraceW(byHandle ? handle : 0, byHandle ? nullptr : L"control session", &query.Get(),
                                EVENT_TRACE_CONTROL_QUERY),
                  ERROR_SUCCESS);
        EXPECT_EQ(query.Get().Wnode.HistoricalContext, handle);
        EXPECT_EQ(query.Get().Wnode.Guid, kSessionGuid);
        EXPECT_EQ(query.Get().BufferSize, 256u);
        EXPECT_EQ(query.Get().MaximumFileSize, 16u);
        EXPECT_EQ(query.Get().LogFileMode, EVENT_TRACE_FILE_MODE_SEQUENTIAL);
        EXPECT_EQ(query.TextAt(2184), L"Control Session");
        EXPECT_EQ(query.TextAt(136), Utf8ToWide((root.Path() / "control.etl").native()));
    }

    // A block without name areas still gets the fixed part, and says that the names did not fit.
    Block bare(136);
    EXPECT_EQ(ControlTraceW(0, L"Control Session", &bare.Get(), EVENT_TRACE_CONTROL_QUERY), ERROR_MORE_DATA);
    EXPECT_EQ(bare.Get().Wnode.HistoricalContext, handle);

    // Another file does not make it another session: the name alone decides, and it is still in
    // use.
    Block again = StartBlock(root.Path() / "other.etl", EVENT_TRACE_FILE_MODE_SEQUENTIAL, 16);
    TRACEHANDLE second = 0;
    EXPECT_EQ(StartTraceW(&second, L"Control Session", &again.Get()), ERROR_ALREADY_EXISTS);
}

TEST(TraceControl, EnableFlushIncrementAndStopThroughTheHandle) {
    ::platform::testing::TestMachineRoot root;
    RecordingProvider provider(kProvider);
    // The %d becomes the file number, counted from 1. With a limit of 4 MB and two tiny records,
    // nothing but the increment request below can cause a switch to a second file.
    Block start = StartBlock(root.Path() / "inc-%d.etl", EVENT_TRACE_FILE_MODE_NEWFILE, 4);
    TRACEHANDLE handle = 0;
    ASSERT_EQ(StartTraceW(&handle, L"inc", &start.Get()), ERROR_SUCCESS);
    StopAtEnd stop{L"inc"};
    ASSERT_EQ(EnableTraceEx2(handle, &kProvider, EVENT_CONTROL_CODE_ENABLE, 5, ~0ull, 0, 0, nullptr), ERROR_SUCCESS);
    // The provider must have heard of the session before it sends, or the first record would have
    // nowhere to go.
    ASSERT_TRUE(provider.WaitForNotices(1));
    EXPECT_EQ(provider.Notices().back().level, 5u);
    ASSERT_EQ(provider.Send({"first"}), ERROR_SUCCESS);

    // The kernel request names the session; the answer carries its handle.
    const std::u16string name = u"inc";
    TRACE_INCREMENT_FILE_REQUEST request{};
    request.Size = sizeof(request);
    request.Flags = 0x00020000;
    // The length counts bytes without a terminator: 3 units * 2 = 6. The request holds only the
    // address of the text, so name must live as long as the request is used, which includes the
    // call after the stop.
    request.NameLength = request.NameMaximumLength = static_cast<std::uint16_t>(name.size() * 2);
    request.NameBuffer = reinterpret_cast<std::uintptr_t>(name.data());
    std::uint32_t returned = 0;
    // The same structure serves as input and output, so the handle in the answer lands in the
    // request itself.
    ASSERT_EQ(NtTraceControl(kTraceControlIncrementFile, &request, sizeof(request), &request, sizeof(request),
                             &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(request.SessionHandle, handle);
    EXPECT_EQ(returned, sizeof(request));

    ASSERT_EQ(provider.Send({"second"}), ERROR_SUCCESS);
    Block flush(136);
    // ERROR_MORE_DATA tells only that the names did not fit into 136 bytes; the flush has
    // happened, as the records read from both files show.
    EXPECT_EQ(ControlTraceW(handle, nullptr, &flush.Get(), EVENT_TRACE_CONTROL_FLUSH), ERROR_MORE_DATA);
    ASSERT_EQ(ReadAllRecords(root.Path() / "inc-1.etl").size(), 1u);
    ASSERT_EQ(ReadAllRecords(root.Path() / "inc-2.etl").size(), 1u);
    EXPECT_EQ(ReadAllRecords(root.Path() / "inc-2.etl")[0].fields[0], "second");

    ASSERT_EQ(EnableTraceEx2(handle, &kProvider, EVENT_CONTROL_CODE_DISABLE, 0, 0, 0, 0, nullptr), ERROR_SUCCESS);
    ASSERT_TRUE(provider.WaitForNotices(2));
    EXPECT_EQ(provider.Notices().back().code, WMI_DISABLE_EVENTS);

    Block stopBlock(136);
    // As with the flush, the session is stopped despite ERROR_MORE_DATA; the calls below no longer
    // find it by name, by request or by handle.
    EXPECT_EQ(ControlTraceW(handle, nullptr, &stopBlock.Get(), EVENT_TRACE_CONTROL_STOP), ERROR_MORE_DATA);
    Block query(4232);
    EXPECT_EQ(ControlTraceW(0, L"inc", &query.Get(), EVENT_TRACE_CONTROL_QUERY), ERROR_WMI_INSTANCE_NOT_FOUND);
    EXPECT_EQ(NtTraceControl(kTraceControlIncrementFile, &request, sizeof(request), nullptr, 0, nullptr),
              STATUS_WMI_INSTANCE_NOT_FOUND);
    EXPECT_EQ(EnableTraceEx2(handle, &kProvider, EVENT_CONTROL_CODE_ENABLE, 5, 0, 0, 0, nullptr),
              ERROR_WMI_INSTANCE_NOT_FOUND);
}

TEST(TraceControl, MalformedRequestsAreRefused) {
    ::platform::testing::TestMachineRoot root;
    // 100 bytes are less than the fixed part of 136.
    Block small(100);
    TRACEHANDLE handle = 0;
    EXPECT_EQ(StartTraceW(&handle, L"x", &small.Get()), ERROR_BAD_LENGTH);
    Block noFile(4232);
    EXPECT_EQ(StartTraceW(&handle, L"x", &noFile.Get()), ERROR_BAD_LENGTH);  // no log file offset
    Block query(4232);
    EXPECT_EQ(ControlTraceW(0, L"x", &query.Get(), 9), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ControlTraceW(0, nullptr, &query.Get(), EVENT_TRACE_CONTROL_QUERY), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(EnableTraceEx2(0, &kProvider, EVENT_CONTROL_CODE_ENABLE, 1, 0, 0, 0, nullptr), ERROR_INVALID_PARAMETER);

    // Size is right in all three calls, so they fail for an unknown function code, an input length
    // of 100, and a request that identifies no session.
    TRACE_INCREMENT_FILE_REQUEST request{};
    request.Size = sizeof(request);
    EXPECT_EQ(NtTraceControl(7, &request, sizeof(request), nullptr, 0, nullptr), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(NtTraceControl(kTraceControlIncrementFile, &request, 100, nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NtTraceControl(kTraceControlIncrementFile, &request, sizeof(request), nullptr, 0, nullptr),
              STATUS_INVALID_PARAMETER);  // neither name nor handle
}

}  // namespace
}  // namespace platform::trace
