// Feeds arbitrary streams to the decoder that shares its buffer with the stream, wherever the stream lies in it,
// and holds it to the one-shot decoder's answer on a buffer of its own.
//
// Input: one byte for where the stream lies, the 5 property bytes, the output size (32 bits), then the stream.

#include "ZEBSDK/LzmaInPlaceDecoder.h"

#include <lzma/LzmaDec.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kPropsSize = 5;
constexpr std::size_t kMaxOutput = 1 << 20;  // enough for long matches, small enough to stay fast

void* Alloc(void*, size_t size) { return std::malloc(size); }
void Free(void*, void* address) { std::free(address); }
ISzAlloc g_alloc = {Alloc, Free};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 + kPropsSize + 4) return 0;
    const std::uint8_t placement = data[0];
    const std::uint8_t* props = data + 1;
    const std::size_t outSize = (static_cast<std::uint32_t>(data[6]) | static_cast<std::uint32_t>(data[7]) << 8 |
                                 static_cast<std::uint32_t>(data[8]) << 16 | static_cast<std::uint32_t>(data[9]) << 24) %
                                (kMaxOutput + 1);
    const std::uint8_t* stream = data + 1 + kPropsSize + 4;
    const std::size_t streamSize = size - (1 + kPropsSize + 4);

    std::vector<std::uint8_t> apart(outSize);
    SizeT apartLength = outSize;
    SizeT inLength = streamSize;
    ELzmaStatus apartStatus = LZMA_STATUS_NOT_SPECIFIED;
    const SRes apartResult = LzmaDecode(apart.data(), &apartLength, stream, &inLength, props, kPropsSize,
                                        LZMA_FINISH_ANY, &apartStatus, &g_alloc);

    // From the buffer's start (output lands on the stream at once) to beyond the output (no overlap at all).
    const std::size_t offset = (outSize + 1) * placement / 255;
    std::vector<std::uint8_t> buffer(std::max(offset + streamSize, outSize));
    if (streamSize != 0) std::memcpy(buffer.data() + offset, stream, streamSize);
    std::size_t sharedLength = 0;
    ELzmaStatus sharedStatus = LZMA_STATUS_NOT_SPECIFIED;
    const SRes sharedResult = Orlix::Internal::v2::DecodeLzmaInPlace(buffer.data(), outSize, sharedLength, offset,
                                                                     streamSize, props, kPropsSize, sharedStatus);
    if (sharedResult != apartResult) std::abort();
    if (apartResult == SZ_OK &&
        (sharedLength != apartLength ||
         (apartLength != 0 && std::memcmp(buffer.data(), apart.data(), apartLength) != 0)))
        std::abort();
    return 0;
}
