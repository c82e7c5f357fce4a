#include "platform/ComChannel.h"
#include "platform/ComFrame.h"
#include "platform/LocalSocket.h"

#include <gtest/gtest.h>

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
        25, 0, 0, 0,                          // body length
        1,                                    // call
        8, 7, 6, 5, 4, 3, 2, 1,               // id
        16, 0,                                // SendMessage
        1, 2, 0, 0, 0, 'a', 0, 0, 0, 'b', 0, 0, 0,  // "ab"
        0};                                   // null text
    EXPECT_EQ(frame, expected);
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

TEST(ComFrame, LengthCapIsFourMebibytes) {
    std::uint8_t at_cap[4] = {0x00, 0x00, 0x40, 0x00};
    std::uint8_t over[4] = {0x01, 0x00, 0x40, 0x00};
    std::size_t length = 0;
    EXPECT_TRUE(ComFrameBodyLength(at_cap, length));
    EXPECT_EQ(length, kMaxComFrameBytes);
    EXPECT_FALSE(ComFrameBodyLength(over, length));
    ComFrameWriter big = ComFrameWriter::Call(1, ComMethod::InvokeRpc);
    UniqueBstr text(SysAllocStringLen(nullptr, kMaxComFrameBytes / 4));
    big.PutBstr(text.Get());
    std::vector<std::uint8_t> frame;
    EXPECT_EQ(big.Finish(frame), RPC_E_MESSAGE_SIZE);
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
    UniqueBstr text(SysAllocStringLen(nullptr, kMaxComFrameBytes / 4));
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

}  // namespace
}  // namespace com_frame_test
