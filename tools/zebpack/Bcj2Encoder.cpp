#include "tools/zebpack/Bcj2Encoder.h"

namespace zebpack {

namespace {

constexpr std::uint32_t kTopValue = 1u << 24;
constexpr unsigned kNumBitModelTotalBits = 11;
constexpr std::uint32_t kBitModelTotal = 1u << kNumBitModelTotalBits;
constexpr unsigned kNumMoveBits = 5;

constexpr bool IsJump(std::uint8_t previous, std::uint8_t current) noexcept {
    return (current & 0xFE) == 0xE8 || (previous == 0x0F && (current & 0xF0) == 0x80);
}

class RangeEncoder {
public:
    explicit RangeEncoder(std::vector<std::uint8_t>& out) : out_(out) {}

    void EncodeBit(std::uint16_t& prob, unsigned bit) {
        const std::uint32_t bound = (range_ >> kNumBitModelTotalBits) * prob;
        if (bit == 0) {
            range_ = bound;
            prob = static_cast<std::uint16_t>(prob + ((kBitModelTotal - prob) >> kNumMoveBits));
        } else {
            low_ += bound;
            range_ -= bound;
            prob = static_cast<std::uint16_t>(prob - (prob >> kNumMoveBits));
        }
        while (range_ < kTopValue) {
            range_ <<= 8;
            ShiftLow();
        }
    }

    void Flush() {
        for (int i = 0; i < 5; ++i) ShiftLow();
    }

private:
    void ShiftLow() {
        if (static_cast<std::uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            std::uint8_t temp = cache_;
            do {
                out_.push_back(static_cast<std::uint8_t>(temp + static_cast<std::uint8_t>(low_ >> 32)));
                temp = 0xFF;
            } while (--cacheSize_ != 0);
            cache_ = static_cast<std::uint8_t>(static_cast<std::uint32_t>(low_) >> 24);
        }
        ++cacheSize_;
        low_ = static_cast<std::uint32_t>(low_) << 8;
    }

    std::vector<std::uint8_t>& out_;
    std::uint64_t low_ = 0;
    std::uint32_t range_ = 0xFFFFFFFFu;
    std::uint8_t cache_ = 0;
    std::uint64_t cacheSize_ = 1;
};

}  // namespace

Bcj2Streams Bcj2Encoder::Encode(const std::vector<std::uint8_t>& input) {
    Bcj2Streams streams;
    RangeEncoder rc(streams.rangeCoder);
    std::uint16_t probs[256 + 2];
    for (auto& p : probs) p = kBitModelTotal >> 1;

    const std::size_t n = input.size();
    std::size_t i = 0;
    std::uint8_t previous = 0;
    while (i < n) {
        const std::uint8_t b = input[i++];
        streams.main.push_back(b);
        if (!IsJump(previous, b) || i == n) {
            previous = b;
            continue;
        }
        std::uint16_t& prob = b == 0xE8 ? probs[previous] : (b == 0xE9 ? probs[256] : probs[257]);
        bool convert = false;
        std::uint32_t absolute = 0;
        if (n - i >= 4) {
            const std::uint32_t relative = static_cast<std::uint32_t>(input[i]) |
                                           (static_cast<std::uint32_t>(input[i + 1]) << 8) |
                                           (static_cast<std::uint32_t>(input[i + 2]) << 16) |
                                           (static_cast<std::uint32_t>(input[i + 3]) << 24);
            absolute = relative + static_cast<std::uint32_t>(i + 4);
            convert = absolute < n;
        }
        if (!convert) {
            rc.EncodeBit(prob, 0);
            previous = b;
            continue;
        }
        rc.EncodeBit(prob, 1);
        auto& target = b == 0xE8 ? streams.call : streams.jump;
        for (int shift = 24; shift >= 0; shift -= 8) target.push_back(static_cast<std::uint8_t>(absolute >> shift));
        previous = input[i + 3];
        i += 4;
    }
    rc.Flush();
    return streams;
}

}  // namespace zebpack
