#pragma once

#include <cstdint>
#include <vector>

namespace zebpack {

// The x86 BCJ2 filter's encoder: splits a file into main, call, jump and range-coder streams that
// Orlix::Internal::v2::Bcj2Decoder turns back into the same bytes. Converts E8/E9/Jcc targets that land
// inside the file to absolute big-endian addresses.
struct Bcj2Streams {
    std::vector<std::uint8_t> main;
    std::vector<std::uint8_t> call;
    std::vector<std::uint8_t> jump;
    std::vector<std::uint8_t> rangeCoder;
};

class Bcj2Encoder {
public:
    static Bcj2Streams Encode(const std::vector<std::uint8_t>& input);
};

}  // namespace zebpack
