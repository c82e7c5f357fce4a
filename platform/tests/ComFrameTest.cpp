#include "platform/com/ComChannel.h"
#include "platform/com/ComFrame.h"
#include "platform/com/LocalSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace com_frame_test {
namespace {

using namespace platform;

TEST(ComFrame, CallFrameBytes) {
    ComFrameWriter call = ComFrameWriter::Call(0x0102030405060708ull, ComMethod::SendMessage);
    UniqueBstr text = UniqueBstr::FromView(L"ab");
    call.PutBstr(text.Get());
    call.PutBstr(nullptr);
    std::vector<std::uint8_t> frame;
    ASSERT_EQ(call.Finish(frame), S_OK);
    const std::vector<std::uint8_t> expected = {
        21, 0, 0, 0,                          // body length
        1,                                    // call
        8, 7, 6, 5, 4, 3, 2, 1,               // id
        16, 0,                                // SendMessage
        2, 2, 0, 0, 0, 'a', 0, 'b', 0,        // "ab" in 16-bit characters
        0};                                   // null text
    EXPECT_EQ(frame, expected);
}

// A text answer in its 16-bit form is handed over as the units inside the frame; every other value is left where
// it is, for GetVariant to read.
TEST(ComFrame, NarrowTextVariantIsReadInPlaceAndOtherValuesAreLeftUnread) {
    ComFrameWriter reply = ComFrameWriter::Reply(3, S_OK);
    const std::wstring wide = std::wstring(L"a") + static_cast<wchar_t>(0x1F600);
    VARIANT values[3];
    values[0].vt = VT_BSTR;
    values[0].bstrVal = SysAllocStringLen(L"h\0i", 3);
    values[1].vt = VT_BSTR;
    values[1].bstrVal = SysAllocStringLen(wide.data(), static_cast<std::uint32_t>(wide.size()));
    values[2].vt = VT_UI8;
    values[2].ullVal = 42;
    for (VARIANT& value : values) {
        ASSERT_EQ(reply.PutVariant(value), S_OK);
        VariantClear(&value);
    }
    std::vector<std::uint8_t> frame;
    ASSERT_EQ(reply.Finish(frame), S_OK);
    const std::span<const std::uint8_t> body = std::span<const std::uint8_t>(frame).subspan(kComFrameLengthBytes);
    ComFrameReader reader(body);
    ComFrameHead head;
    ASSERT_TRUE(ReadComFrameHead(reader, head));

    std::span<const std::uint8_t> units;
    ASSERT_TRUE(reader.GetNarrowTextVariant(units));
    EXPECT_EQ(std::vector<std::uint8_t>(units.begin(), units.end()), (std::vector<std::uint8_t>{'h', 0, 0, 0, 'i', 0}));
    EXPECT_GE(units.data(), body.data());
    EXPECT_LE(units.data() + units.size(), body.data() + body.size());

    // The text with a character beyond 16 bits travels in the wide form: refused here, read by GetVariant.
    const std::size_t before = reader.Remaining();
    EXPECT_FALSE(reader.GetNarrowTextVariant(units));
    EXPECT_EQ(reader.Remaining(), before);
    UniqueVariant text;
    ASSERT_TRUE(reader.GetVariant(text));
    EXPECT_EQ(std::wstring(text.Get().bstrVal, SysStringLen(text.Get().bstrVal)), wide);

    EXPECT_FALSE(reader.GetNarrowTextVariant(units));
    UniqueVariant number;
    ASSERT_TRUE(reader.GetVariant(number));
    EXPECT_EQ(number.Get().ullVal, 42u);
    EXPECT_TRUE(reader.AtEnd());

    // A text whose count runs past the frame is refused without moving.
    const std::uint8_t cut[] = {VT_BSTR, 0, 2, 9, 0, 0, 0, 'a', 0};
    ComFrameReader truncated{std::span<const std::uint8_t>(cut)};
    EXPECT_FALSE(truncated.GetNarrowTextVariant(units));
    EXPECT_EQ(truncated.Remaining(), sizeof(cut));
}

// A received body handed on leaves nothing behind in the one it came from.
TEST(ComFrame, FrameBodyMovesItsBytesAndLeavesTheSourceEmpty) {
    ComFrameBody body(5);
    for (std::uint8_t i = 0; i < 5; ++i) body.data()[i] = i;
    const std::uint8_t* where = body.data();
    ComFrameBody moved(std::move(body));
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(body.data(), nullptr);
    EXPECT_EQ(moved.data(), where);
    ComFrameBody assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(moved.empty());
    ASSERT_EQ(assigned.size(), 5u);
    EXPECT_EQ(assigned.View()[4], 4);
}

TEST(ComFrame, ReplyWithVariantsReadsBack) {
    ComFrameWriter reply = ComFrameWriter::Reply(9, E_ACCESSDENIED);
    VARIANT number;
    number.vt = VT_UI8;
    number.ullVal = 0x1122334455667788ull;
    ASSERT_EQ(reply.PutVariant(number), S_OK);
    VARIANT text;
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocStringLen(L"x\0y", 3);
    ASSERT_EQ(reply.PutVariant(text), S_OK);
    VariantClear(&text);
    VARIANT object;
    object.vt = VT_UNKNOWN;
    EXPECT_EQ(reply.PutVariant(object), DISP_E_BADVARTYPE);
    std::vector<std::uint8_t> frame;
    ASSERT_EQ(reply.Finish(frame), S_OK);

    ComFrameReader reader(std::span<const std::uint8_t>(frame).subspan(kComFrameLengthBytes));
    ComFrameHead head;
    ASSERT_TRUE(ReadComFrameHead(reader, head));
    EXPECT_EQ(head.kind, ComFrameKind::Reply);
    EXPECT_EQ(head.id, 9u);
    EXPECT_EQ(head.result, E_ACCESSDENIED);
    UniqueVariant first;
    UniqueVariant second;
    ASSERT_TRUE(reader.GetVariant(first));
    ASSERT_TRUE(reader.GetVariant(second));
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(first.Get().ullVal, 0x1122334455667788ull);
    ASSERT_EQ(second.Get().vt, VT_BSTR);
    EXPECT_EQ(std::wstring_view(second.Get().bstrVal, SysStringLen(second.Get().bstrVal)), std::wstring_view(L"x\0y", 3));
}

TEST(ComFrame, TruncatedValuesFailWithoutMoving) {
    const std::vector<std::uint8_t> counted_too_far = {1, 0xFF, 0xFF, 0xFF, 0x0F, 'a', 0, 0, 0};
    ComFrameReader reader(counted_too_far);
    UniqueBstr text;
    EXPECT_FALSE(reader.GetBstr(text));
    EXPECT_EQ(reader.Remaining(), counted_too_far.size());
    const std::vector<std::uint8_t> unknown_type = {0x77, 0x00, 1, 2, 3, 4};
    ComFrameReader variants(unknown_type);
    UniqueVariant value;
    EXPECT_FALSE(variants.GetVariant(value));
    EXPECT_EQ(variants.Remaining(), unknown_type.size());
}

// Texts read back whole in the form their widest character needs: 16-bit characters unless one does not fit.
TEST(ComFrame, TextsTravelInTheNarrowestFormThatHoldsThem) {
    struct Case {
        std::wstring_view text;
        std::uint8_t form;
        std::size_t characterBytes;
    };
    const Case cases[] = {
        {std::wstring_view(L""), 2, 2},
        {std::wstring_view(L"x\0y", 3), 2, 2},
        {std::wstring_view(L"\xFFFF\xD800"), 2, 2},
        {std::wstring_view(L"a\U0001F600b"), 1, 4},
        {std::wstring_view(L"\U00010000"), 1, 4},
    };
    for (const Case& test : cases) {
        ComFrameWriter call = ComFrameWriter::Call(1, ComMethod::SendMessage);
        UniqueBstr text = UniqueBstr::FromView(test.text);
        call.PutBstr(text.Get());
        std::vector<std::uint8_t> frame;
        ASSERT_EQ(call.Finish(frame), S_OK);
        const std::size_t head = kComFrameLengthBytes + 1 + 8 + 2;
        ASSERT_EQ(frame.size(), head + 1 + 4 + test.text.size() * test.characterBytes) << test.text.size();
        EXPECT_EQ(frame[head], test.form) << test.text.size();
        ComFrameReader reader(std::span<const std::uint8_t>(frame).subspan(kComFrameLengthBytes));
        ComFrameHead parsed;
        ASSERT_TRUE(ReadComFrameHead(reader, parsed));
        UniqueBstr back;
        ASSERT_TRUE(reader.GetBstr(back));
        EXPECT_TRUE(reader.AtEnd());
        EXPECT_EQ(back.View(), test.text);
    }
}

// Each text has one encoding: 32-bit characters that all fit 16 bits, or a form that does not exist, are refused.
TEST(ComFrame, TextsInAFormTheyDoNotNeedAreRefused) {
    const std::vector<std::vector<std::uint8_t>> refused = {
        {1, 1, 0, 0, 0, 'a', 0, 0, 0},           // "a" in 32-bit characters
        {1, 0, 0, 0, 0},                         // the empty text in 32-bit characters
        {3, 1, 0, 0, 0, 'a', 0},                 // no such form
        {2, 3, 0, 0, 0, 'a', 0, 'b', 0, 'c'},    // three 16-bit characters announced, two and a half there
    };
    for (const auto& bytes : refused) {
        ComFrameReader reader(bytes);
        UniqueBstr text;
        EXPECT_FALSE(reader.GetBstr(text)) << bytes.size();
        EXPECT_EQ(reader.Remaining(), bytes.size());
    }
}

TEST(ComFrame, LengthCapIsFourMebibytes) {
    std::uint8_t at_cap[4] = {0x00, 0x00, 0x40, 0x00};
    std::uint8_t over[4] = {0x01, 0x00, 0x40, 0x00};
    std::size_t length = 0;
    EXPECT_TRUE(ComFrameBodyLength(at_cap, length));
    EXPECT_EQ(length, kMaxComFrameBytes);
    EXPECT_FALSE(ComFrameBodyLength(over, length));
    ComFrameWriter big = ComFrameWriter::Call(1, ComMethod::InvokeRpc);
    UniqueBstr text(SysAllocStringLen(nullptr, kMaxComFrameBytes / 2));
    big.PutBstr(text.Get());
    std::vector<std::uint8_t> frame;
    EXPECT_EQ(big.Finish(frame), RPC_E_MESSAGE_SIZE);
}

// Units a test lends to a frame, owned the way a caller owns them: the frame may keep them alive, never change them.
struct LentUnits {
    std::shared_ptr<std::vector<std::uint8_t>> owner;
    std::span<const std::uint8_t> units;
};

LentUnits MakeUnits(std::size_t size, std::uint8_t seed) {
    auto owner = std::make_shared<std::vector<std::uint8_t>>(size);
    for (std::size_t i = 0; i < size; ++i) (*owner)[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return {owner, *owner};
}

std::vector<std::uint8_t> Joined(const ComFrameBytes& head, const ComLentBytes& tail) {
    std::vector<std::uint8_t> frame(head.begin(), head.end());
    frame.insert(frame.end(), tail.bytes.begin(), tail.bytes.end());
    return frame;
}

std::uint32_t LengthWord(const ComFrameBytes& frame) {
    return static_cast<std::uint32_t>(frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<std::uint32_t>(frame[3]) << 24);
}

// Lending the units instead of copying them changes nothing on the wire, whether the frame is taken whole or in
// two parts; the parts hand the very units over, and their length word counts them.
TEST(ComFrame, LentUnitsMakeTheSameFrameAsCopiedUnits) {
    struct Case {
        bool reply;
        std::size_t unitBytes;
    };
    const Case cases[] = {
        {false, 0},
        {false, 6},
        {true, 7},  // an odd last byte is no unit: both forms leave it out
        {true, 1024 * 1024 + 2},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.unitBytes);
        const auto start = [&] {
            ComFrameWriter writer = test.reply ? ComFrameWriter::Reply(5, S_FALSE)
                                               : ComFrameWriter::Call(5, ComMethod::ReadProperty);
            writer.PutU32(0xA1B2C3D4u);
            return writer;
        };
        const LentUnits lent = MakeUnits(test.unitBytes, 0x31);
        ComFrameWriter copied = start();
        copied.PutTextUnits(lent.units);
        ComFrameBytes expected;
        ASSERT_EQ(copied.TakeFrame(expected), S_OK);

        ComFrameWriter whole = start();
        whole.LendTextUnits(lent.units, lent.owner);
        ComFrameBytes frame;
        ASSERT_EQ(whole.TakeFrame(frame), S_OK);
        EXPECT_TRUE(std::ranges::equal(frame, expected));
        EXPECT_EQ(lent.owner.use_count(), 1) << "the joined frame still holds the owner";

        ComFrameWriter parts = start();
        parts.LendTextUnits(lent.units, lent.owner);
        ComFrameBytes head;
        ComLentBytes tail;
        ASSERT_EQ(parts.TakeFrameParts(head, tail), S_OK);
        EXPECT_TRUE(std::ranges::equal(Joined(head, tail), expected));
        ASSERT_GE(head.size(), kComFrameLengthBytes);
        EXPECT_EQ(LengthWord(head), head.size() - kComFrameLengthBytes + tail.bytes.size());
        EXPECT_EQ(tail.bytes.size(), test.unitBytes / 2 * 2);
        if (test.unitBytes >= 2) {
            EXPECT_EQ(tail.bytes.data(), lent.units.data()) << "the units were copied, not lent";
            EXPECT_EQ(tail.owner, lent.owner);
        }
    }
}

// Whatever follows lent units makes the frame copy them in first, whole and in place: the bytes are those of the
// copied form, and the units' owner is free to change them at once.
TEST(ComFrame, AValueAfterLentUnitsGivesTheCopiedFormsBytes) {
    const LentUnits later = MakeUnits(10, 0x90);
    const std::wstring wide = std::wstring(L"w") + static_cast<wchar_t>(0x1F600);
    UniqueBstr narrowText = UniqueBstr::FromView(L"ok");
    UniqueBstr wideText = UniqueBstr::FromView(wide);
    struct Case {
        const char* name;
        std::function<void(ComFrameWriter&)> put;
    };
    const Case cases[] = {
        {"u8", [](ComFrameWriter& w) { w.PutU8(0x5A); }},
        {"u16", [](ComFrameWriter& w) { w.PutU16(0x1234); }},
        {"u32", [](ComFrameWriter& w) { w.PutU32(0x89ABCDEFu); }},
        {"u64", [](ComFrameWriter& w) { w.PutU64(0x0102030405060708ull); }},
        {"narrow text", [&](ComFrameWriter& w) { w.PutBstr(narrowText.Get()); }},
        {"wide text", [&](ComFrameWriter& w) { w.PutBstr(wideText.Get()); }},
        {"null text", [](ComFrameWriter& w) { w.PutBstr(nullptr); }},
        {"variant", [](ComFrameWriter& w) {
             VARIANT number;
             number.vt = VT_I4;
             number.lVal = -2;
             ASSERT_EQ(w.PutVariant(number), S_OK);
         }},
        {"copied units", [&](ComFrameWriter& w) { w.PutTextUnits(later.units); }},
        {"lent units", [&](ComFrameWriter& w) { w.LendTextUnits(later.units, later.owner); }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const LentUnits first = MakeUnits(9, 0x41);
        ComFrameWriter copied = ComFrameWriter::Reply(8, S_OK);
        copied.PutTextUnits(first.units);
        test.put(copied);
        ComFrameBytes expected;
        ASSERT_EQ(copied.TakeFrame(expected), S_OK);

        ComFrameWriter writer = ComFrameWriter::Reply(8, S_OK);
        writer.LendTextUnits(first.units, first.owner);
        test.put(writer);
        EXPECT_EQ(first.owner.use_count(), 1) << "the writer still holds units it has copied";
        std::ranges::fill(*first.owner, 0xEE);
        ComFrameBytes head;
        ComLentBytes tail;
        ASSERT_EQ(writer.TakeFrameParts(head, tail), S_OK);
        EXPECT_TRUE(std::ranges::equal(Joined(head, tail), expected));
        EXPECT_EQ(LengthWord(head), expected.size() - kComFrameLengthBytes);
    }
}

// Lent units count towards the cap like copied ones: a frame one unit over it is refused by every way of taking
// it, and nothing is handed over.
TEST(ComFrame, LentUnitsOverTheCapAreRefused) {
    // A call's fixed start, then the text's type, form and count.
    constexpr std::size_t kBeforeUnits = 1 + 8 + 2 + 2 + 1 + 4;
    struct Case {
        std::size_t unitBytes;
        HRESULT expected;
    };
    const Case cases[] = {
        {kMaxComFrameBytes - kBeforeUnits, S_OK},
        {kMaxComFrameBytes - kBeforeUnits + 2, RPC_E_MESSAGE_SIZE},
        {kMaxComFrameBytes + 2, RPC_E_MESSAGE_SIZE},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.unitBytes);
        const LentUnits lent = MakeUnits(test.unitBytes, 0x12);
        const auto writer = [&] {
            ComFrameWriter call = ComFrameWriter::Call(2, ComMethod::InvokeRpc);
            call.LendTextUnits(lent.units, lent.owner);
            return call;
        };
        std::vector<std::uint8_t> finished;
        EXPECT_EQ(writer().Finish(finished), test.expected);
        ComFrameBytes whole;
        EXPECT_EQ(writer().TakeFrame(whole), test.expected);
        ComFrameBytes head;
        ComLentBytes tail;
        EXPECT_EQ(writer().TakeFrameParts(head, tail), test.expected);
        if (test.expected == S_OK) {
            EXPECT_EQ(finished.size(), kComFrameLengthBytes + kMaxComFrameBytes);
            EXPECT_EQ(LengthWord(whole), kMaxComFrameBytes);
            EXPECT_EQ(LengthWord(head), kMaxComFrameBytes);
        } else {
            EXPECT_TRUE(finished.empty());
            EXPECT_TRUE(whole.empty());
            EXPECT_TRUE(head.empty());
            EXPECT_TRUE(tail.bytes.empty());
            EXPECT_EQ(tail.owner, nullptr);
        }
        EXPECT_EQ(lent.owner.use_count(), test.expected == S_OK ? 2 : 1);
    }
}

TEST(ComChannel, TooLargeCallIsRefusedBeforeSendingAndOversizedPeerFrameEndsTheConnection) {
    UniqueFd near;
    UniqueFd far;
    std::error_code error;
    ASSERT_TRUE(MakeLocalStreamPair(near, far, error));
    const int farFd = far.Get();
    ComChannel channel(std::move(near), [](std::uint64_t id, ComMethod, ComFrameReader&) {
        return ComFrameWriter::Reply(id, S_OK);
    });
    channel.Start();
    std::uint64_t id = 0;
    ComFrameWriter big = channel.NewCall(ComMethod::InvokeRpc, id);
    UniqueBstr text(SysAllocStringLen(nullptr, kMaxComFrameBytes / 2));
    big.PutBstr(text.Get());
    ComReply reply;
    EXPECT_EQ(channel.Call(id, big, reply), RPC_E_MESSAGE_SIZE);
    EXPECT_TRUE(channel.IsConnected());
    // The peer announces a frame over the cap: the connection is dropped and waiting calls fail.
    const std::uint8_t announce[4] = {0x01, 0x00, 0x40, 0x00};
    ASSERT_TRUE(WriteAll(farFd, announce, sizeof(announce)));
    ComFrameWriter small = channel.NewCall(ComMethod::UnregisterCommunicator, id);
    small.PutU32(1);
    EXPECT_EQ(channel.Call(id, small, reply), RPC_E_SERVER_UNAVAILABLE);
    EXPECT_FALSE(channel.IsConnected());
}


// A burst of inbound calls is answered one at a time, in the order the calls came, each with its own reply.
TEST(ComChannel, InboundCallsAreAnsweredOneAtATimeInOrder) {
    UniqueFd near;
    UniqueFd far;
    std::error_code error;
    ASSERT_TRUE(MakeLocalStreamPair(near, far, error));
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::mutex orderLock;
    std::vector<std::uint32_t> order;
    ComChannel channel(std::move(near), [&](std::uint64_t id, ComMethod, ComFrameReader& args) {
        const int now = ++inside;
        for (int seen = mostInside.load(); now > seen && !mostInside.compare_exchange_weak(seen, now);) {
        }
        std::uint32_t value = 0;
        args.GetU32(value);
        {
            std::scoped_lock lock(orderLock);
            order.push_back(value);
        }
        std::this_thread::yield();
        --inside;
        ComFrameWriter reply = ComFrameWriter::Reply(id, S_OK);
        reply.PutU32(value * 2);
        return reply;
    });
    channel.Start();
    constexpr std::uint32_t kCalls = 200;
    std::vector<std::uint8_t> burst;
    for (std::uint32_t i = 1; i <= kCalls; ++i) {
        ComFrameWriter call = ComFrameWriter::Call(1000 + i, ComMethod::UnregisterCommunicator);
        call.PutU32(i);
        std::vector<std::uint8_t> frame;
        ASSERT_EQ(call.Finish(frame), S_OK);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(WriteAll(far.Get(), burst.data(), burst.size()));
    for (std::uint32_t i = 1; i <= kCalls; ++i) {
        std::uint8_t prefix[kComFrameLengthBytes];
        std::size_t length = 0;
        ASSERT_TRUE(ReadExact(far.Get(), prefix, sizeof(prefix)));
        ASSERT_TRUE(ComFrameBodyLength(prefix, length));
        std::vector<std::uint8_t> body(length);
        ASSERT_TRUE(ReadExact(far.Get(), body.data(), body.size()));
        ComFrameReader reader(body);
        ComFrameHead head;
        ASSERT_TRUE(ReadComFrameHead(reader, head));
        EXPECT_EQ(head.kind, ComFrameKind::Reply);
        EXPECT_EQ(head.id, 1000u + i);
        std::uint32_t doubled = 0;
        ASSERT_TRUE(reader.GetU32(doubled));
        EXPECT_EQ(doubled, 2 * i);
    }
    channel.Shutdown();
    EXPECT_EQ(mostInside.load(), 1);
    std::scoped_lock lock(orderLock);
    ASSERT_EQ(order.size(), kCalls);
    for (std::uint32_t i = 0; i < kCalls; ++i) EXPECT_EQ(order[i], i + 1);
}


// The peer's side of the tests below: one frame sent, one frame read back.
void SendFrame(int fd, ComFrameWriter frame) {
    ComFrameBytes bytes;
    ASSERT_EQ(frame.TakeFrame(bytes), S_OK);
    ASSERT_TRUE(WriteAll(fd, bytes.data(), bytes.size()));
}

void ReadHead(int fd, ComFrameHead& head) {
    std::uint8_t prefix[kComFrameLengthBytes];
    std::size_t length = 0;
    ASSERT_TRUE(ReadExact(fd, prefix, sizeof(prefix)));
    ASSERT_TRUE(ComFrameBodyLength(prefix, length));
    std::vector<std::uint8_t> body(length);
    ASSERT_TRUE(ReadExact(fd, body.data(), body.size()));
    ComFrameReader reader(body);
    ASSERT_TRUE(ReadComFrameHead(reader, head));
}

// Calls that come one at a time are each answered by the thread that read them, which then reads on: no other
// thread is woken for them, so a plain call costs a single hand-off.
TEST(ComChannel, CallsThatComeOneAtATimeAreAllAnsweredByTheThreadThatReads) {
    UniqueFd near;
    UniqueFd far;
    std::error_code error;
    ASSERT_TRUE(MakeLocalStreamPair(near, far, error));
    std::mutex threadsLock;
    std::vector<std::thread::id> answeredBy;
    ComChannel channel(std::move(near), [&](std::uint64_t id, ComMethod, ComFrameReader&) {
        std::scoped_lock lock(threadsLock);
        answeredBy.push_back(std::this_thread::get_id());
        return ComFrameWriter::Reply(id, S_OK);
    });
    channel.Start();
    for (std::uint64_t i = 1; i <= 50; ++i) {
        SendFrame(far.Get(), ComFrameWriter::Call(i, ComMethod::UnregisterCommunicator));
        ComFrameHead head;
        ReadHead(far.Get(), head);
        ASSERT_EQ(head.kind, ComFrameKind::Reply);
        ASSERT_EQ(head.id, i);
    }
    channel.Shutdown();
    std::scoped_lock lock(threadsLock);
    ASSERT_EQ(answeredBy.size(), 50u);
    std::size_t changes = 0;
    for (std::size_t i = 1; i < answeredBy.size(); ++i) changes += answeredBy[i] != answeredBy[i - 1] ? 1 : 0;
    EXPECT_LE(changes, 1u) << "the answering thread changed " << changes << " times in 50 calls";
}

// An inbound call that makes a call of its own over the same connection gets that reply: the answering thread reads
// it itself.
TEST(ComChannel, InboundCallThatCallsBackGetsItsReply) {
    UniqueFd near;
    UniqueFd far;
    std::error_code error;
    ASSERT_TRUE(MakeLocalStreamPair(near, far, error));
    ComChannel* self = nullptr;
    std::atomic<HRESULT> nested{E_FAIL};
    ComChannel channel(std::move(near), [&](std::uint64_t id, ComMethod, ComFrameReader&) {
        std::uint64_t callId = 0;
        ComFrameWriter call = self->NewCall(ComMethod::ReadProperty, callId);
        ComReply reply;
        const HRESULT hr = self->Call(callId, std::move(call), reply);
        nested = Failed(hr) ? hr : reply.result;
        return ComFrameWriter::Reply(id, S_OK);
    });
    self = &channel;
    channel.Start();
    for (std::uint64_t i = 1; i <= 5; ++i) {
        SendFrame(far.Get(), ComFrameWriter::Call(100 + i, ComMethod::SendMessage));
        ComFrameHead callBack;
        ReadHead(far.Get(), callBack);
        ASSERT_EQ(callBack.kind, ComFrameKind::Call);
        ASSERT_EQ(callBack.method, ComMethod::ReadProperty);
        SendFrame(far.Get(), ComFrameWriter::Reply(callBack.id, S_FALSE));
        ComFrameHead answer;
        ReadHead(far.Get(), answer);
        ASSERT_EQ(answer.kind, ComFrameKind::Reply);
        ASSERT_EQ(answer.id, 100 + i);
        EXPECT_EQ(nested.load(), S_FALSE);
    }
    channel.Shutdown();
}

// The ids of this process's threads.
std::set<std::string> ThreadIds() {
    std::set<std::string> ids;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return ids;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    }
    ::closedir(tasks);
    return ids;
}

// How often the threads went to sleep and were woken again.
long SleepsOf(const std::set<std::string>& ids) {
    long sleeps = 0;
    for (const std::string& id : ids) {
        std::ifstream status("/proc/self/task/" + id + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sleeps += std::stol(line.substr(24));
        }
    }
    return sleeps;
}

// A caller reads its own reply off the connection: the reply wakes the caller itself, and the connection's own
// thread sleeps through the calls instead of being woken to hand each reply on.
TEST(ComChannel, RepliesWakeTheirCallerWithoutTheConnectionsThread) {
    UniqueFd near;
    UniqueFd far;
    std::error_code error;
    ASSERT_TRUE(MakeLocalStreamPair(near, far, error));
    constexpr std::uint64_t kCalls = 50;
    std::thread peer([fd = far.Get()] {
        for (std::uint64_t i = 0; i < kCalls; ++i) {
            ComFrameHead head;
            ReadHead(fd, head);
            SendFrame(fd, ComFrameWriter::Reply(head.id, S_FALSE));
        }
    });
    const std::set<std::string> before = ThreadIds();
    ComChannel channel(std::move(near), [](std::uint64_t id, ComMethod, ComFrameReader&) {
        return ComFrameWriter::Reply(id, S_OK);
    });
    channel.Start();
    std::set<std::string> own;
    for (const std::string& id : ThreadIds()) {
        if (before.count(id) == 0) own.insert(id);
    }
    ASSERT_FALSE(own.empty());
    // Whatever the threads do while starting up is not counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long sleepsBefore = SleepsOf(own);
    for (std::uint64_t i = 0; i < kCalls; ++i) {
        std::uint64_t id = 0;
        ComFrameWriter call = channel.NewCall(ComMethod::ReadProperty, id);
        ComReply reply;
        ASSERT_EQ(channel.Call(id, std::move(call), reply), S_OK);
        EXPECT_EQ(reply.result, S_FALSE);
    }
    const long woken = SleepsOf(own) - sleepsBefore;
    peer.join();
    channel.Shutdown();
    EXPECT_LE(woken, 2) << "the connection's threads were woken " << woken << " times for " << kCalls << " calls";
}

}  // namespace
}  // namespace com_frame_test
