#include "ZEBSDK/Bcj2Decoder.h"
#include "ZebTestSupport.h"
#include "tools/zebpack/Bcj2Encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using Orlix::Internal::v2::Bcj2Decoder;
using Stream = Bcj2Decoder::Stream;

Stream S(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

struct Bcj2Case {
    const char* label;
    std::vector<std::uint8_t> data;
};

class Bcj2RoundTripTest : public ::testing::TestWithParam<Bcj2Case> {};

TEST_P(Bcj2RoundTripTest, DecodesWhatTheEncoderSplit) {
    const auto& input = GetParam().data;
    const auto streams = zebpack::Bcj2Encoder::Encode(input);
    std::vector<std::uint8_t> output(input.size() + 1, 0xCC);
    ASSERT_TRUE(Bcj2Decoder::Decode(S(streams.main), S(streams.call), S(streams.jump), S(streams.rangeCoder),
                                    output.data(), input.size()));
    EXPECT_TRUE(std::equal(input.begin(), input.end(), output.begin()));
    EXPECT_EQ(output.back(), 0xCC);  // nothing written past the end
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Bcj2RoundTripTest,
    ::testing::Values(Bcj2Case{"Empty", {}}, Bcj2Case{"JumpOpcodeLast", {0x90, 0xE8}},
                      Bcj2Case{"CallNearEnd", {0xE8, 0x01, 0x00, 0x00}},
                      Bcj2Case{"ConvertedCall", {0xE8, 0x00, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90}},
                      Bcj2Case{"Jcc", {0x0F, 0x85, 0x02, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90}},
                      Bcj2Case{"X86Like", zeb_testing::X86Like(200000, 11)},
                      Bcj2Case{"AllE8", std::vector<std::uint8_t>(1000, 0xE8)}),
    [](const auto& info) { return std::string(info.param.label); });

std::vector<std::uint8_t> ReadFixture(const std::string& name) {
    std::ifstream file(std::filesystem::path(QDX_BCJ2_KNOWN_ANSWERS) / name, std::ios::binary);
    EXPECT_TRUE(file) << name;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Streams that 7-Zip's BCJ2 encoder made from a program image of ours (tests/bcj2/README.md says how).
class Bcj2KnownAnswerTest : public ::testing::TestWithParam<const char*> {};

TEST_P(Bcj2KnownAnswerTest, DecodesTheStreamsOfAnIndependentEncoder) {
    const std::string input = GetParam();
    const auto original = ReadFixture(input);
    const auto mainStream = ReadFixture(input + ".main");
    const auto call = ReadFixture(input + ".call");
    const auto jump = ReadFixture(input + ".jump");
    const auto rangeCoder = ReadFixture(input + ".rc");
    ASSERT_FALSE(original.empty());
    // The encoder converted calls and jumps, so every stream takes part.
    ASSERT_GE(call.size(), 4u);
    ASSERT_GE(jump.size(), 4u);
    std::vector<std::uint8_t> output(original.size() + 1, 0xCC);
    ASSERT_TRUE(Bcj2Decoder::Decode(S(mainStream), S(call), S(jump), S(rangeCoder), output.data(), original.size()));
    EXPECT_TRUE(std::equal(original.begin(), original.end(), output.begin()));
    EXPECT_EQ(output.back(), 0xCC);
}

INSTANTIATE_TEST_SUITE_P(Images, Bcj2KnownAnswerTest, ::testing::Values("sample.elf", "sample-cut-call.bin"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });

TEST(Bcj2DecoderTest, PlainDataWithFiveZeroRangeBytesDecodes) {
    const std::vector<std::uint8_t> main = {'h', 'e', 'l', 'l', 'o'};
    const std::vector<std::uint8_t> rc(5, 0);
    std::vector<std::uint8_t> out(5);
    ASSERT_TRUE(Bcj2Decoder::Decode(S(main), {}, {}, S(rc), out.data(), out.size()));
    EXPECT_EQ(out, main);
}

TEST(Bcj2DecoderTest, RefusesStreamsThatDoNotAddUp) {
    const auto input = zeb_testing::X86Like(5000, 5);
    const auto s = zebpack::Bcj2Encoder::Encode(input);
    ASSERT_FALSE(s.call.empty());
    std::vector<std::uint8_t> out(input.size() + 8);
    // Output size other than main + call + jump.
    EXPECT_FALSE(Bcj2Decoder::Decode(S(s.main), S(s.call), S(s.jump), S(s.rangeCoder), out.data(), input.size() + 4));
    // A call stream cut to a size that is not a multiple of four.
    EXPECT_FALSE(Bcj2Decoder::Decode(S(s.main), {s.call.data(), s.call.size() - 1}, S(s.jump), S(s.rangeCoder),
                                     out.data(), input.size() - 1));
    // A range-coder stream with a byte missing or one left over.
    EXPECT_FALSE(Bcj2Decoder::Decode(S(s.main), S(s.call), S(s.jump), {s.rangeCoder.data(), s.rangeCoder.size() - 1},
                                     out.data(), input.size()));
    auto longer = s.rangeCoder;
    longer.push_back(0);
    EXPECT_FALSE(Bcj2Decoder::Decode(S(s.main), S(s.call), S(s.jump), S(longer), out.data(), input.size()));
    // Too short to start the range decoder.
    EXPECT_FALSE(Bcj2Decoder::Decode(S(s.main), S(s.call), S(s.jump), {s.rangeCoder.data(), 4}, out.data(),
                                     input.size()));
}

}  // namespace
