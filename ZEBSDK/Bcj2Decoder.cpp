#include "ZEBSDK/Bcj2Decoder.h"

namespace Orlix::Internal::v2 {

namespace {

constexpr std::uint32_t kTopValue = 1u << 24;
constexpr unsigned kNumBitModelTotalBits = 11;
constexpr std::uint32_t kBitModelTotal = 1u << kNumBitModelTotalBits;
constexpr unsigned kNumMoveBits = 5;

constexpr bool IsJump(std::uint8_t previous, std::uint8_t current) noexcept {
    return (current & 0xFE) == 0xE8 || (previous == 0x0F && (current & 0xF0) == 0x80);
}

class RangeDecoder {
public:
    explicit RangeDecoder(Bcj2Decoder::Stream stream) noexcept : cur_(stream.data), end_(stream.data + stream.size) {}

    bool Init() noexcept {
        for (int i = 0; i < 5; ++i) {
            if (cur_ == end_) return false;
            code_ = (code_ << 8) | *cur_++;
        }
        return true;
    }

    // Decodes one bit; false when the stream ran out.
    bool DecodeBit(std::uint16_t& prob, unsigned& bit) noexcept {
        const std::uint32_t bound = (range_ >> kNumBitModelTotalBits) * prob;
        if (code_ < bound) {
            range_ = bound;
            prob = static_cast<std::uint16_t>(prob + ((kBitModelTotal - prob) >> kNumMoveBits));
            bit = 0;
        } else {
            range_ -= bound;
            code_ -= bound;
            prob = static_cast<std::uint16_t>(prob - (prob >> kNumMoveBits));
            bit = 1;
        }
        if (range_ < kTopValue) {
            if (cur_ == end_) return false;
            range_ <<= 8;
            code_ = (code_ << 8) | *cur_++;
        }
        return true;
    }

    bool Finished() const noexcept { return cur_ == end_ && code_ == 0; }

private:
    const std::uint8_t* cur_;
    const std::uint8_t* end_;
    std::uint32_t range_ = 0xFFFFFFFFu;
    std::uint32_t code_ = 0;
};

}  // namespace

bool Bcj2Decoder::Decode(Stream main, Stream call, Stream jump, Stream rangeCoder, std::uint8_t* out,
                         std::size_t outSize) noexcept {
    // Each converted instruction takes one main byte and four call/jump bytes, so the sizes must add up.
    if (call.size % 4 != 0 || jump.size % 4 != 0) return false;
    if (main.size > outSize || call.size > outSize - main.size || jump.size != outSize - main.size - call.size)
        return false;

    std::uint16_t probs[256 + 2];
    for (auto& p : probs) p = kBitModelTotal >> 1;
    RangeDecoder rc(rangeCoder);
    if (!rc.Init()) return false;

    std::size_t inPos = 0;
    std::size_t outPos = 0;
    std::size_t callPos = 0;
    std::size_t jumpPos = 0;
    std::uint8_t previous = 0;
    while (outPos < outSize) {
        if (inPos == main.size) return false;
        const std::uint8_t b = main.data[inPos++];
        out[outPos++] = b;
        if (!IsJump(previous, b) || outPos == outSize) {
            previous = b;
            continue;
        }
        std::uint16_t& prob = b == 0xE8 ? probs[previous] : (b == 0xE9 ? probs[256] : probs[257]);
        unsigned bit = 0;
        if (!rc.DecodeBit(prob, bit)) return false;
        if (bit == 0) {
            previous = b;
            continue;
        }
        const std::uint8_t* source;
        if (b == 0xE8) {
            if (call.size - callPos < 4) return false;
            source = call.data + callPos;
            callPos += 4;
        } else {
            if (jump.size - jumpPos < 4) return false;
            source = jump.data + jumpPos;
            jumpPos += 4;
        }
        if (outSize - outPos < 4) return false;
        const std::uint32_t absolute = (static_cast<std::uint32_t>(source[0]) << 24) |
                                       (static_cast<std::uint32_t>(source[1]) << 16) |
                                       (static_cast<std::uint32_t>(source[2]) << 8) | source[3];
        const std::uint32_t relative = absolute - static_cast<std::uint32_t>(outPos + 4);
        for (int i = 0; i < 4; ++i) out[outPos++] = static_cast<std::uint8_t>(relative >> (8 * i));
        previous = static_cast<std::uint8_t>(relative >> 24);
    }
    return inPos == main.size && callPos == call.size && jumpPos == jump.size && rc.Finished();
}

}  // namespace Orlix::Internal::v2
