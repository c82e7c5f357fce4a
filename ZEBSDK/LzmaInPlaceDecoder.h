#pragma once

#include <lzma/LzmaDec.h>

#include <cstddef>
#include <cstdint>

namespace Orlix::Internal::v2 {

// Decodes an LZMA stream that lies in the same buffer as its output, further on: `buffer[0, outSize)` receives the
// content while the stream is read from `buffer[inputOffset, inputOffset + inputSize)`. Output never passes the next
// unread input byte; when it would have to, the rest of the stream is copied aside first. The results are those of
// LzmaDecode with LZMA_FINISH_ANY on the same stream (on a failing one, only the result code: how much was written
// before the failure shows depends on where decoding paused). `props` are read before anything is written.
SRes DecodeLzmaInPlace(std::uint8_t* buffer, std::size_t outSize, std::size_t& outLength, std::size_t inputOffset,
                       std::size_t inputSize, const std::uint8_t* props, std::size_t propsSize, ELzmaStatus& status);

}  // namespace Orlix::Internal::v2
