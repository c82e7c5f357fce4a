#pragma once

#include <cstddef>
#include <cstdint>

namespace Orlix::Internal::v2 {

// The x86 BCJ2 filter's decoder: main stream, call stream, jump stream and range-coder stream in; exactly
// `outSize` bytes out. Success only when every stream was consumed exactly, the whole output was written and
// the range decoder ended with a code value of zero. Never reads or writes outside the given ranges.
class Bcj2Decoder {
public:
    struct Stream {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
    };

    static bool Decode(Stream main, Stream call, Stream jump, Stream rangeCoder, std::uint8_t* out,
                       std::size_t outSize) noexcept;
};

}  // namespace Orlix::Internal::v2
