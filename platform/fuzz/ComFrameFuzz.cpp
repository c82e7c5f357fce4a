// Frames of the local COM connection as either end reads them: the length prefix, the head, then the arguments or
// out values of whichever method the head names.
#include "platform/com/ComFrame.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kComFrameLengthBytes) return 0;
    std::uint8_t prefix[kComFrameLengthBytes];
    std::memcpy(prefix, data, sizeof(prefix));
    std::size_t length = 0;
    if (!ComFrameBodyLength(prefix, length)) return 0;
    const std::span<const std::uint8_t> body(data + kComFrameLengthBytes, size - kComFrameLengthBytes);
    ComFrameReader reader(body.subspan(0, std::min(length, body.size())));
    ComFrameHead head;
    if (!ReadComFrameHead(reader, head)) return 0;
    UniqueBstr first;
    UniqueBstr second;
    UniqueVariant value;
    UniqueVariant other;
    std::uint32_t number = 0;
    std::int32_t result = 0;
    if (head.kind == ComFrameKind::Reply) {
        // Out values of every method: a cookie, an answer, a send result.
        (void)(reader.GetU32(number) || reader.GetVariant(value) || reader.GetI32(result));
        return 0;
    }
    switch (head.method) {
        case ComMethod::UnregisterCommunicator:
            reader.GetU32(number);
            break;
        case ComMethod::InvokeRpc:
            (void)(reader.GetBstr(first) && reader.GetVariant(value) && reader.GetVariant(other));
            break;
        case ComMethod::SendMessage:
            (void)(reader.GetBstr(first) && reader.GetBstr(second));
            break;
        case ComMethod::ReadProperty:
            (void)(reader.GetBstr(first) && reader.GetVariant(value));
            break;
        default:
            break;
    }
    // What was read must travel back out the same way.
    if (value.Get().vt != VT_EMPTY) {
        ComFrameWriter echo = ComFrameWriter::Reply(head.id, S_OK);
        if (Succeeded(echo.PutVariant(value.Get()))) {
            std::vector<std::uint8_t> frame;
            (void)echo.Finish(frame);
        }
    }
    return 0;
}
