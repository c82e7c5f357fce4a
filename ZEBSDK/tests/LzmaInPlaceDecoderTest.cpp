#include "ZEBSDK/LzmaInPlaceDecoder.h"

#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace lzma_in_place_decoder_test {
namespace {

using Orlix::Internal::v2::DecodeLzmaInPlace;

void* Alloc(void*, size_t size) { return std::malloc(size); }
void Free(void*, void* address) { std::free(address); }
ISzAlloc g_alloc = {Alloc, Free};

constexpr std::size_t kPropsSize = LZMA_PROPS_SIZE;

std::vector<std::uint8_t> Text(std::size_t size, unsigned seed) {
    static const char* const words[] = {"install ", "window.", "<div>", "return ", "0x", "progress", "\r\n"};
    std::mt19937 random(seed);
    std::vector<std::uint8_t> out;
    while (out.size() < size) {
        const char* word = words[random() % std::size(words)];
        out.insert(out.end(), word, word + std::strlen(word));
    }
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> Noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

std::vector<std::uint8_t> Concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The stream of `content` without an end mark, as archives hold it; the properties go to `props`.
std::vector<std::uint8_t> Encode(const std::vector<std::uint8_t>& content, std::uint8_t (&props)[kPropsSize]) {
    CLzmaEncProps encProps;
    LzmaEncProps_Init(&encProps);
    encProps.level = 5;
    encProps.dictSize = 1u << 20;
    std::vector<std::uint8_t> stream(content.size() + content.size() / 8 + 1024);
    SizeT streamSize = stream.size();
    SizeT propsSize = kPropsSize;
    EXPECT_EQ(LzmaEncode(stream.data(), &streamSize, content.data(), content.size(), &encProps, props, &propsSize, 0,
                         nullptr, &g_alloc, &g_alloc),
              SZ_OK);
    stream.resize(streamSize);
    return stream;
}

enum class Damage { None, Truncated, FlippedByte };

struct Case {
    const char* label;
    std::vector<std::uint8_t> content;
    Damage damage;
};

// Where the stream lies in the shared buffer, relative to the output.
enum class Layout {
    BehindOutputWithSlack,  // as files are read: ending at the output's end plus a little
    AtBufferStart,          // the first output bytes land on the stream itself
    BeyondOutput,           // no overlap at all
};

struct Outcome {
    SRes result = SZ_OK;
    std::size_t length = 0;
    std::vector<std::uint8_t> bytes;
};

// The reference: the one-shot decoder into a buffer of its own.
Outcome DecodeApart(const std::vector<std::uint8_t>& stream, const std::uint8_t* props, std::size_t outSize) {
    Outcome o;
    std::vector<std::uint8_t> out(outSize);
    SizeT length = outSize;
    SizeT inLength = stream.size();
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    o.result = LzmaDecode(out.data(), &length, stream.data(), &inLength, props, kPropsSize, LZMA_FINISH_ANY, &status,
                          &g_alloc);
    o.length = length;
    o.bytes.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
    return o;
}

Outcome DecodeShared(const std::vector<std::uint8_t>& stream, const std::uint8_t* props, std::size_t outSize,
                     Layout layout) {
    std::size_t offset = 0;
    if (layout == Layout::BehindOutputWithSlack) {
        const std::size_t end = outSize + 4096;
        offset = end > stream.size() ? end - stream.size() : 0;
    } else if (layout == Layout::BeyondOutput) {
        offset = outSize;
    }
    std::vector<std::uint8_t> buffer(std::max(offset + stream.size(), outSize), 0xCC);
    std::memcpy(buffer.data() + offset, stream.data(), stream.size());
    Outcome o;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    o.result = DecodeLzmaInPlace(buffer.data(), outSize, o.length, offset, stream.size(), props, kPropsSize, status);
    o.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(o.length, outSize)));
    return o;
}

std::vector<Case> Cases() {
    return {
        {"Text", Text(1 << 20, 1), Damage::None},
        {"Noise", Noise(512 << 10, 2), Damage::None},
        // Output runs far ahead over the text, then the noise makes the stream outgrow it.
        {"TextThenNoise", Concat(Text(1 << 20, 3), Noise(512 << 10, 4)), Damage::None},
        {"NoiseThenText", Concat(Noise(512 << 10, 5), Text(1 << 20, 6)), Damage::None},
        {"Truncated", Text(1 << 20, 7), Damage::Truncated},
        {"FlippedByte", Concat(Text(1 << 20, 8), Noise(256 << 10, 9)), Damage::FlippedByte},
        {"Tiny", Text(3, 10), Damage::None},
    };
}

TEST(LzmaInPlaceDecoderTest, MatchesTheOneShotDecoderWhereverTheStreamLies) {
    for (const Case& c : Cases()) {
        std::uint8_t props[kPropsSize];
        std::vector<std::uint8_t> stream = Encode(c.content, props);
        if (c.damage == Damage::Truncated) stream.resize(stream.size() / 2);
        if (c.damage == Damage::FlippedByte) stream[stream.size() / 3] ^= 0x5A;
        const Outcome apart = DecodeApart(stream, props, c.content.size());
        if (c.damage == Damage::None) {
            ASSERT_EQ(apart.result, SZ_OK) << c.label;
            ASSERT_EQ(apart.bytes, c.content) << c.label;
        } else {
            ASSERT_NE(apart.result == SZ_OK && apart.bytes == c.content, true) << c.label;
        }
        for (const Layout layout : {Layout::BehindOutputWithSlack, Layout::AtBufferStart, Layout::BeyondOutput}) {
            const Outcome shared = DecodeShared(stream, props, c.content.size(), layout);
            const std::string where = std::string(c.label) + " layout " + std::to_string(static_cast<int>(layout));
            EXPECT_EQ(shared.result, apart.result) << where;
            // How far a failing stream got before its failure shows depends on where decoding paused.
            if (apart.result != SZ_OK) continue;
            EXPECT_EQ(shared.length, apart.length) << where;
            EXPECT_TRUE(shared.bytes == apart.bytes) << where;
        }
    }
}

TEST(LzmaInPlaceDecoderTest, RefusesAStreamTooShortToStart) {
    const std::uint8_t props[kPropsSize] = {0x5D, 0, 0, 1, 0};
    std::uint8_t buffer[64] = {};
    std::size_t length = 1;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    EXPECT_EQ(DecodeLzmaInPlace(buffer, 32, length, 60, 4, props, kPropsSize, status), SZ_ERROR_INPUT_EOF);
    EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace lzma_in_place_decoder_test
