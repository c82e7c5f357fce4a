// BSTR and VARIANT values as a frame carries them: decoding must never read past the frame, and what decodes
// must encode back to the same bytes.
#include "platform/com/ComFrame.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ComFrameReader reader(std::span<const std::uint8_t>(data, size));
    const bool asVariant = size > 0 && (data[0] & 1) != 0;
    ComFrameReader values(std::span<const std::uint8_t>(data, size).subspan(size > 0 ? 1 : 0));
    ComFrameWriter writer = ComFrameWriter::Reply(0, S_OK);
    std::size_t consumed = 0;
    if (asVariant) {
        UniqueVariant value;
        if (!values.GetVariant(value)) return 0;
        consumed = (size - 1) - values.Remaining();
        if (Failed(writer.PutVariant(value.Get()))) std::abort();
        UniqueVariant copy;
        if (VariantCopy(copy.Put(), &value.Get()) != S_OK) std::abort();
    } else {
        UniqueBstr text;
        if (!values.GetBstr(text)) return 0;
        consumed = (size - 1) - values.Remaining();
        writer.PutBstr(text.Get());
    }
    std::vector<std::uint8_t> frame;
    if (Failed(writer.Finish(frame))) return 0;
    // Reply head: length, kind, id, HRESULT; then the value as written.
    const std::size_t head = kComFrameLengthBytes + 1 + 8 + 4;
    if (frame.size() - head != consumed || !std::equal(frame.begin() + head, frame.end(), data + 1)) std::abort();
    (void)reader;
    return 0;
}
