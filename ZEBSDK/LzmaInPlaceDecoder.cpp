#include "ZEBSDK/LzmaInPlaceDecoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace Orlix::Internal::v2 {
namespace {

// The bytes a stream starts its range coder with: fewer cannot be decoded at all.
constexpr std::size_t kRangeCoderInitSize = 5;

void* LzmaAlloc(void*, size_t size) { return std::malloc(size); }
void LzmaFree(void*, void* address) { std::free(address); }
ISzAlloc g_lzmaAlloc = {LzmaAlloc, LzmaFree};

// Frees the probabilities however decoding ends.
class Decoder {
public:
    Decoder() noexcept { LzmaDec_Construct(&state_); }
    ~Decoder() { LzmaDec_FreeProbs(&state_, &g_lzmaAlloc); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    CLzmaDec* operator->() noexcept { return &state_; }
    CLzmaDec* Get() noexcept { return &state_; }

private:
    CLzmaDec state_;
};

}  // namespace

SRes DecodeLzmaInPlace(std::uint8_t* buffer, std::size_t outSize, std::size_t& outLength, std::size_t inputOffset,
                       std::size_t inputSize, const std::uint8_t* props, std::size_t propsSize, ELzmaStatus& status) {
    outLength = 0;
    status = LZMA_STATUS_NOT_SPECIFIED;
    if (inputSize < kRangeCoderInitSize) return SZ_ERROR_INPUT_EOF;
    Decoder decoder;
    const SRes allocated =
        LzmaDec_AllocateProbs(decoder.Get(), props, static_cast<unsigned>(propsSize), &g_lzmaAlloc);
    if (allocated != SZ_OK) return allocated;
    decoder->dic = buffer;
    decoder->dicBufSize = outSize;
    LzmaDec_Init(decoder.Get());

    const std::uint8_t* next = buffer + inputOffset;  // the next unread byte of the stream
    std::size_t remaining = inputSize;
    std::unique_ptr<std::uint8_t[]> aside;  // the unread stream, once output has caught up with it
    SRes result = SZ_OK;
    for (;;) {
        // Everything before the next unread byte has been read, so output may go up to it.
        std::size_t limit = outSize;
        if (!aside) limit = std::min(limit, static_cast<std::size_t>(next - buffer));
        if (limit == decoder->dicPos && limit < outSize) {
            try {
                aside = std::make_unique_for_overwrite<std::uint8_t[]>(remaining + 1);
            } catch (const std::bad_alloc&) {
                result = SZ_ERROR_MEM;
                break;
            }
            std::memcpy(aside.get(), next, remaining);
            next = aside.get();
            continue;
        }
        SizeT length = remaining;
        result = LzmaDec_DecodeToDic(decoder.Get(), limit, next, &length, LZMA_FINISH_ANY, &status);
        next += length;
        remaining -= length;
        if (result != SZ_OK || limit == outSize || status == LZMA_STATUS_FINISHED_WITH_MARK ||
            status == LZMA_STATUS_NEEDS_MORE_INPUT)
            break;
    }
    outLength = decoder->dicPos;
    if (result == SZ_OK && status == LZMA_STATUS_NEEDS_MORE_INPUT) result = SZ_ERROR_INPUT_EOF;
    return result;
}

}  // namespace Orlix::Internal::v2
